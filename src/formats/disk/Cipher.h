#pragma once
// AES (FIPS 197) in the two forms the disk encryption uses. The AES-128 key schedules carry the
// sector cipher and key generation: no allocation, no locks, callable from any context. The object
// form takes 16-, 24- or 32-byte keys and drives the CFB-128 objects that wrap keys inside metadata
// blocks.
//
// Three implementations stand behind both forms and give identical results: AES-NI where the
// processor has it, a bitsliced constant-time one in plain C++ as the portable default, and the
// classic table-driven one. Key schedules are built by portable code in one layout that all three
// read, so a schedule made on one machine serves whichever path runs.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

// 176 bytes of round keys (44 words, byte order of FIPS 197) followed by the round marker
// 16 x rounds = 160 at byte 176; the rest is zero. A decryption schedule holds the round keys of the
// equivalent inverse cipher (FIPS 197, 5.3.5) in the same order as the encryption schedule.
struct AesKeySchedule
{
    std::uint8_t bytes[192];
};
static_assert(sizeof(AesKeySchedule) == 192 && alignof(AesKeySchedule) == 1);

inline constexpr std::size_t kAesRoundKeyBytes = 176;
inline constexpr std::size_t kAesRoundMarkerOffset = 176;
inline constexpr std::uint8_t kAesRoundMarker128 = 160;

void AesExpandEncryptKey(const std::uint8_t* key16, AesKeySchedule* schedule);
void AesExpandDecryptKey(const std::uint8_t* key16, AesKeySchedule* schedule);
// 0, or -1 without touching out when the schedule's round marker is not that of AES-128. In place
// (in == out) is allowed.
int AesEncryptBlock(const std::uint8_t* in16, std::uint8_t* out16, const AesKeySchedule* schedule);
int AesDecryptBlock(const std::uint8_t* in16, std::uint8_t* out16, const AesKeySchedule* decryptionSchedule);

// dst[i] ^= src[i].
void XorBytes(void* dst, const void* src, std::size_t length);

enum class AesImplementation
{
    Automatic,    // AES-NI when the processor has it, else ConstantTime
    Hardware,     // AES-NI
    ConstantTime, // bitsliced, no secret-dependent memory access or branch
    Table,        // T-tables
};

// Chooses the implementation for the whole process (tests and benchmarks compare the paths). False,
// with nothing changed, when Hardware is asked for on a processor without AES-NI.
bool AesSelectImplementation(AesImplementation which);
// The implementation that runs now; never Automatic.
AesImplementation AesActiveImplementation();
bool AesHardwareAvailable();

class BlockCipherObject
{
public:
    virtual ~BlockCipherObject() = default;
    virtual void ProcessBlock(const std::uint8_t* in, std::uint8_t* out) const = 0;
    void ProcessBlock(std::uint8_t* inOut) const { ProcessBlock(inOut, inOut); }
    static constexpr std::size_t BlockSize() { return 16; }
};

// Encryption direction only: CFB needs no other.
class AesEncryptor final : public BlockCipherObject
{
public:
    // keyLength 16, 24 or 32. Any other length leaves the object unkeyed: IsKeyed() is false and
    // ProcessBlock writes zeros, so a caller that ignores the check never sees stale memory.
    AesEncryptor(const std::uint8_t* key, std::size_t keyLength);
    ~AesEncryptor() override;
    AesEncryptor(const AesEncryptor&) = delete;
    AesEncryptor& operator=(const AesEncryptor&) = delete;

    using BlockCipherObject::ProcessBlock;
    void ProcessBlock(const std::uint8_t* in, std::uint8_t* out) const override;
    // `blocks` independent 16-byte blocks (in == out allowed), the same as ProcessBlock on each but
    // several in flight at once: what a counter mode's key stream wants.
    void ProcessBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    bool IsKeyed() const { return m_rounds != 0; }
    int Rounds() const { return m_rounds; }

private:
    // Nk x 5 + 24 words covers every key length; 64 words is the largest (Nk = 8).
    std::uint8_t m_roundKeys[64 * 4] = {};
    int m_rounds = 0;
};

class StreamCipherObject
{
public:
    virtual ~StreamCipherObject() = default;
    virtual std::uint8_t ProcessByte(std::uint8_t in) = 0;
    virtual void ProcessString(std::uint8_t* out, const std::uint8_t* in, std::size_t length) = 0;
    virtual void ProcessString(std::uint8_t* inOut, std::size_t length) = 0;
};

// Cipher feedback with full 16-byte segments (NIST SP 800-38A, CFB-128). A stream may be fed in any
// number of calls of any length; the result equals one call over the whole.
class CfbMode : public StreamCipherObject
{
public:
    ~CfbMode() override;
    CfbMode(const CfbMode&) = delete;
    CfbMode& operator=(const CfbMode&) = delete;

protected:
    // The cipher is not owned and must outlive this object.
    CfbMode(const BlockCipherObject* cipher, const std::uint8_t* iv16);
    void feedbackIfDue()
    {
        if (m_position == kSegment)
            feedback();
    }
    void feedback();

    static constexpr std::size_t kSegment = 16;
    const BlockCipherObject* m_cipher;
    std::uint8_t m_register[kSegment];
    // Keystream while unused; the bytes already processed hold ciphertext, the next feedback value.
    std::uint8_t m_buffer[kSegment];
    std::size_t m_position = 0;
};

class CfbEncryptor final : public CfbMode
{
public:
    CfbEncryptor(const BlockCipherObject* cipher, const std::uint8_t* iv16) : CfbMode(cipher, iv16) {}
    std::uint8_t ProcessByte(std::uint8_t plain) override;
    void ProcessString(std::uint8_t* out, const std::uint8_t* in, std::size_t length) override;
    void ProcessString(std::uint8_t* inOut, std::size_t length) override;
};

class CfbDecryptor final : public CfbMode
{
public:
    CfbDecryptor(const BlockCipherObject* cipher, const std::uint8_t* iv16) : CfbMode(cipher, iv16) {}
    std::uint8_t ProcessByte(std::uint8_t cipherByte) override;
    void ProcessString(std::uint8_t* out, const std::uint8_t* in, std::size_t length) override;
    void ProcessString(std::uint8_t* inOut, std::size_t length) override;
};

} // namespace zxp::disk
