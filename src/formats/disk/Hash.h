#pragma once
// Message digests and password-based key derivation of the disk encryption: SHA-1 and SHA-256
// (FIPS 180-2), HMAC-SHA1 (RFC 2104) and PBKDF2 with HMAC-SHA1 (RFC 2898). Every working buffer
// lives inside its object, so nothing is allocated and nothing can fail at construction; each object
// wipes what it held when it is destroyed.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

class HashObject
{
public:
    virtual ~HashObject() = default;
    virtual void Update(const void* data, std::size_t length) = 0;
    // Writes the digest of everything given so far and starts over for a new message.
    virtual void Final(std::uint8_t* digestOut) = 0;
    virtual std::size_t DigestSize() const = 0;
    // True when the digest of the data given so far equals the first DigestSize() bytes of digest;
    // the object starts over either way.
    bool Verify(const std::uint8_t* digest);
    void CalculateDigest(std::uint8_t* digestOut, const void* data, std::size_t length);

    static constexpr std::size_t kMaxDigestSize = 32;
};

// Merkle-Damgard hashes over 64-byte blocks with a 64-bit message length in bits.
class BlockHash : public HashObject
{
public:
    static constexpr std::size_t kBlockSize = 64;

    ~BlockHash() override;
    void Update(const void* data, std::size_t length) final;
    void Final(std::uint8_t* digestOut) final;
    std::size_t DigestSize() const final { return m_digestSize; }
    std::size_t BlockSize() const { return kBlockSize; }

protected:
    BlockHash(std::size_t digestSize, std::size_t stateWords) : m_digestSize(digestSize), m_stateWords(stateWords) {}
    // Loads the initial state and clears the length.
    virtual void Init() = 0;
    virtual void HashBlock(const std::uint8_t* block) = 0;

    std::uint32_t m_state[8] = {};
    std::uint64_t m_bitCount = 0;

private:
    std::size_t m_digestSize;
    std::size_t m_stateWords;
    std::uint8_t m_data[kBlockSize] = {};
};

// The 80-step SHA-1 compression of sixteen big-endian message words into the five chaining values;
// shared with the enterprise client's own SHA-1 record, which keeps its state in the open.
void Sha1Transform(std::uint32_t state[5], const std::uint32_t words[16]);

class Sha1Hash final : public BlockHash
{
public:
    static constexpr std::size_t kDigestSize = 20;
    Sha1Hash() : BlockHash(kDigestSize, 5) { Init(); }

protected:
    void Init() override;
    void HashBlock(const std::uint8_t* block) override;
};

class Sha256Hash final : public BlockHash
{
public:
    static constexpr std::size_t kDigestSize = 32;
    Sha256Hash() : BlockHash(kDigestSize, 8) { Init(); }

protected:
    void Init() override;
    void HashBlock(const std::uint8_t* block) override;
};

class HmacSha1 final : public HashObject
{
public:
    static constexpr std::size_t kDigestSize = 20;

    // A key longer than the 64-byte block is replaced by its SHA-1 digest first.
    HmacSha1(const void* key, std::size_t keyLength);
    ~HmacSha1() override;
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    void Update(const void* data, std::size_t length) override { m_inner.Update(data, length); }
    // Leaves the object ready for the next message under the same key.
    void Final(std::uint8_t* macOut) override;
    std::size_t DigestSize() const override { return kDigestSize; }

private:
    Sha1Hash m_inner;
    std::uint8_t m_innerPad[BlockHash::kBlockSize];
    std::uint8_t m_outerPad[BlockHash::kBlockSize];
};

class Pbkdf2HmacSha1
{
public:
    // -1: the derived key may be as long as the caller wants.
    static constexpr int MaxDerivedKeyLength() { return -1; }
    // An iteration count of 0 is taken as 1: the first block value is always part of the key.
    static void DeriveKey(std::uint8_t* out, std::size_t outLength, const void* password, std::size_t passwordLength,
                          const void* salt, std::size_t saltLength, std::uint32_t iterations);
};

} // namespace zxp::disk
