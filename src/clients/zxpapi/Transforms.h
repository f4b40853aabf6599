#pragma once
// The symmetric transforms, digests and key derivations of the token and key library. Files,
// messages, media and archives made on one installation are opened on another, so every byte these
// functions produce is fixed for good; the tests hold golden vectors for each of them.
#include "clients/zxpapi/LockedMemory.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <cryptopp/sha.h>

namespace CryptoPP {
class BlockTransformation;
}

namespace zxp::zxpapi {

inline constexpr std::size_t kDigestSize = 20;      // SHA-1, and the password digests made with it
inline constexpr std::size_t kIvSize = 20;          // what callers pass; a cipher reads its block's worth
inline constexpr std::size_t kKeyMaterialSize = 32; // stored per key slot
inline constexpr std::size_t kPassphraseKeySize = 32;
inline constexpr std::uint32_t kPassphraseIterations = 100000;

using Digest = std::array<std::uint8_t, kDigestSize>;
using IvView = std::span<const std::uint8_t, kIvSize>;
using DigestView = std::span<const std::uint8_t, kDigestSize>;

// The algorithm identifiers of the token API.
enum class Algorithm : std::uint32_t
{
    Blowfish = 1,  // 256-bit key
    TripleDes = 2, // three DES keys, 168 bits
    Aes = 3,       // AES-256
};

bool isAlgorithm(std::uint32_t id);
// The length of the key the cipher really uses, in bits.
std::uint32_t keyLengthBits(Algorithm algorithm);

// A block cipher in counter mode, seekable by byte offset and its own inverse.
//
// Block n of the stream is the encryption of (start + n) mod 2^(8·B), where B is the cipher's block
// size (8 for Blowfish and 3DES, 16 for AES) and start is the first B bytes of the IV read as a
// big-endian number; stream byte p is byte p mod B of block ⌊p / B⌋. So the output depends only on
// (key, IV, offset), and a run cut into pieces at any points gives the bytes of one whole call.
//
// The key schedule is immutable once made: one object serves any number of threads at once. It sits
// in locked pages (LockedAllocation).
class KeyStream : public LockedAllocation
{
public:
    virtual ~KeyStream() = default;

    // out[i] = in[i] XOR stream byte (offset + i). `in` may equal `out` (no other overlap). False,
    // with nothing written, when the run would pass stream position 2^64 − 1.
    bool apply(IvView iv, std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len) const;

    // The key material is kKeyMaterialSize bytes: Blowfish and AES take all of it, 3DES the first 24.
    static std::unique_ptr<KeyStream> create(Algorithm algorithm, std::span<const std::uint8_t, kKeyMaterialSize> key);

protected:
    virtual const CryptoPP::BlockTransformation& cipher() const = 0;
};

// Passphrase transform: AES-256 in the counter mode above, under
//     key = PBKDF2-HMAC-SHA256(digest, salt = kPassphraseDomain ‖ IV, 100 000 iterations, 32 bytes).
// It depends on nothing but the digest and the IV, because passphrase files travel.
inline constexpr std::string_view kPassphraseDomain = "Zentrox+ zxpapi passphrase v1";
LockedBuffer derivePassphraseKey(DigestView digest, IvView iv);
std::unique_ptr<KeyStream> passphraseKeyStream(DigestView digest, IvView iv);

void pbkdf2HmacSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out);
void hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out);
// The iteration count that takes about `seconds` here, never below `floor`.
std::uint32_t calibratePbkdf2Iterations(double seconds, std::uint32_t floor);

// Bytes from the operating system's CSPRNG; false only when it cannot answer.
bool randomBytes(std::span<std::uint8_t> out);

// Plain SHA-1 (FIPS 180-1), running over pieces; finish() hands out the digest and starts afresh.
class Sha1
{
public:
    void update(const void* data, std::size_t len);
    void finish(std::span<std::uint8_t, kDigestSize> out);

private:
    CryptoPP::SHA1 m_hash;
};

void sha1(const void* data, std::size_t len, std::span<std::uint8_t, kDigestSize> out);

// The digest of a password: SHA-1 over its UTF-8 bytes, the one narrow form of a password for every
// key-file and passphrase digest. False when the text holds an unpaired surrogate.
bool passwordDigest(std::u16string_view password, std::span<std::uint8_t, kDigestSize> out);

} // namespace zxp::zxpapi
