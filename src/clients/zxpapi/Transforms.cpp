/*
 * Makes key streams, password digests and derived keys with Crypto++ behind one interface.
 * KeyStream::create picks a cipher, and KeyStream::apply turns it into counter mode, keeping the
 * counter and its carries itself. For whole blocks it hands runs to the cipher, and LockedAes
 * answers them in batches; a partial first or last block goes through a small stack buffer. The
 * passphrase path chains the pieces: password to SHA-1 digest, digest and IV to a PBKDF2 key, key
 * to an AES stream. An apply call changes nothing in the cipher object, since counter and stream
 * bytes are locals.
 */
#include "clients/zxpapi/Transforms.h"

#include "formats/disk/Cipher.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/Random.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/pwdbased.h>

#include <cerrno>

namespace zxp::zxpapi {

namespace {

// The largest block among the three ciphers, AES's 16 bytes; apply sizes its stack buffers by it
// and uses only the first 8 bytes for the others.
constexpr std::size_t kMaxBlock = 16;

template <class Cipher> class BlockKeyStream final : public KeyStream
{
public:
    BlockKeyStream(const std::uint8_t* key, std::size_t keyLen) { m_cipher.SetKey(key, keyLen); }

private:
    const CryptoPP::BlockTransformation& cipher() const override { return m_cipher; }

    // Only the encrypting direction is needed: counter mode enciphers the counter both when
    // encrypting and when decrypting.
    typename Cipher::Encryption m_cipher;
};

// AES whose round keys sit inside the object, and so in the locked pages the key stream lives in:
// Crypto++'s AES keeps its schedule in a separate block on the ordinary heap. Blowfish and 3DES
// keep theirs inside their objects already.
class LockedAes final : public CryptoPP::BlockTransformation
{
public:
    LockedAes(const std::uint8_t* key, std::size_t keyLen) : m_aes(key, keyLen) {}

    // Serves the partial blocks in apply, where the library calls it with a null xorBlock and
    // plain stream bytes come out.
    void ProcessAndXorBlock(const CryptoPP::byte* in, const CryptoPP::byte* xorBlock,
                            CryptoPP::byte* out) const override
    {
        // xorBlock may be out itself (data encrypted in place), so the block goes through a copy.
        alignas(16) std::uint8_t block[16];
        m_aes.ProcessBlock(in, block);
        if (xorBlock != nullptr)
            disk::XorBytes(block, xorBlock, sizeof block);
        std::memcpy(out, block, sizeof block);
        secureWipe(block, sizeof block);
    }
    unsigned int BlockSize() const override { return 16; }
    bool IsForwardTransformation() const override { return true; }

    // The counter mode's runs: the counter blocks of a batch are made first and enciphered side by
    // side, which is most of what a request to the agent costs. The counter's last byte advances as
    // the library's own loop advances it (no carry: the caller stops its runs where it wraps).
    std::size_t AdvancedProcessBlocks(const CryptoPP::byte* inBlocks, const CryptoPP::byte* xorBlocks,
                                      CryptoPP::byte* outBlocks, std::size_t length,
                                      CryptoPP::word32 flags) const override
    {
        // Only a pure counter run with data to XOR takes the batch path. Any further flag means
        // another way of stepping through the blocks, which the library's general loop handles.
        if ((flags & ~CryptoPP::word32(BT_AllowParallel)) != BT_InBlockIsCounter || xorBlocks == nullptr)
            return CryptoPP::BlockTransformation::AdvancedProcessBlocks(inBlocks, xorBlocks, outBlocks, length, flags);
        constexpr std::size_t kBatch = 64;
        alignas(16) std::uint8_t stream[kBatch * 16];
        const std::size_t blocks = length / 16;
        // Read once, because the counter block's last byte is changed only after the loop; each
        // block's byte is computed from this start.
        const std::uint8_t low = inBlocks[15];
        for (std::size_t done = 0; done < blocks;) {
            const std::size_t n = std::min(kBatch, blocks - done);
            for (std::size_t j = 0; j < n; ++j) {
                std::memcpy(stream + 16 * j, inBlocks, 15);
                // Wraps modulo 256 without touching the other 15 bytes. With low = 0xF0 and done +
                // j = 5 the byte is 0xF5.
                stream[16 * j + 15] = static_cast<std::uint8_t>(low + done + j);
            }
            m_aes.ProcessBlocks(stream, stream, n);
            // The XOR below works on the output in place, so the data must be there first. When
            // encrypting in place it already is.
            if (outBlocks != xorBlocks)
                std::memcpy(outBlocks + 16 * done, xorBlocks + 16 * done, 16 * n);
            disk::XorBytes(outBlocks + 16 * done, stream, 16 * n);
            done += n;
        }
        secureWipe(stream, sizeof stream);
        // Leaves the counter where the library's loop would, just after the last block used. The
        // caller's block must therefore be writable although the parameter is const; apply passes
        // a local array.
        const_cast<CryptoPP::byte*>(inBlocks)[15] = static_cast<std::uint8_t>(low + blocks);
        // The count of bytes not processed; zero for apply, which asks for whole blocks only.
        return length % 16;
    }

private:
    disk::AesEncryptor m_aes;
};

class AesKeyStream final : public KeyStream
{
public:
    explicit AesKeyStream(const std::uint8_t* key) : m_cipher(key, 32) {}

private:
    const CryptoPP::BlockTransformation& cipher() const override { return m_cipher; }

    LockedAes m_cipher;
};

// counter += value, big-endian over `size` bytes, modulo 2^(8·size).
void addToCounter(std::uint8_t* counter, std::size_t size, std::uint64_t value)
{
    // Goes from the last byte to the first and stops once neither value nor carry is left. Adding
    // 1 to a counter ending in 00 FF gives sum 0x100: the last byte becomes 00, the carry makes
    // the one before it 01. A carry out of the first byte is dropped, which gives the modulo.
    unsigned carry = 0;
    for (std::size_t i = size; i-- > 0 && (value != 0 || carry != 0);) {
        const unsigned sum = counter[i] + static_cast<unsigned>(value & 0xFF) + carry;
        counter[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
        value >>= 8;
    }
}

void xorInto(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream, std::size_t len)
{
    // Each byte is read before the same position is written, so in and out may be the same buffer.
    for (std::size_t i = 0; i < len; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] ^ stream[i]);
}

} // namespace

bool isAlgorithm(std::uint32_t id)
{
    return id == static_cast<std::uint32_t>(Algorithm::Blowfish) ||
           id == static_cast<std::uint32_t>(Algorithm::TripleDes) || id == static_cast<std::uint32_t>(Algorithm::Aes);
}

std::uint32_t keyLengthBits(Algorithm algorithm)
{
    // 3DES takes 24 bytes of material, but each byte has one parity bit the cipher ignores: 3 × 56
    // = 168.
    return algorithm == Algorithm::TripleDes ? 168 : 256;
}

std::unique_ptr<KeyStream> KeyStream::create(Algorithm algorithm, std::span<const std::uint8_t, kKeyMaterialSize> key)
{
    // There is no default label; a number cast to Algorithm without being 1, 2 or 3 falls through
    // to the null return, so callers with outside numbers should ask isAlgorithm first.
    switch (algorithm) {
    case Algorithm::Blowfish:
        return std::make_unique<BlockKeyStream<CryptoPP::Blowfish>>(key.data(), 32);
    case Algorithm::TripleDes:
        return std::make_unique<BlockKeyStream<CryptoPP::DES_EDE3>>(key.data(), 24);
    case Algorithm::Aes:
        return std::make_unique<AesKeyStream>(key.data());
    }
    return nullptr;
}

bool KeyStream::apply(IvView iv, std::uint64_t offset, const std::uint8_t* in, std::uint8_t* out, std::size_t len) const
{
    // Must come before the range check, where len - 1 would wrap for zero.
    if (len == 0)
        return true;
    // Compares without computing offset + len, which could overflow. One byte at offset 2^64 − 1
    // is accepted, two bytes there are not.
    if (offset > std::numeric_limits<std::uint64_t>::max() - (len - 1))
        return false;

    const CryptoPP::BlockTransformation& c = cipher();
    const std::size_t block = c.BlockSize();
    alignas(16) std::uint8_t counter[kMaxBlock];
    alignas(16) std::uint8_t stream[kMaxBlock];
    // Takes 16 IV bytes for AES and 8 for Blowfish and 3DES; the remaining bytes of the 20 do not
    // affect the stream.
    std::memcpy(counter, iv.data(), block);
    // Seeks straight to the block holding the offset. For AES at offset 40 the counter moves on by
    // 2, and the skip below is 8.
    addToCounter(counter, block, offset / block);

    std::size_t done = 0;
    // Starting inside a block, the first bytes of its stream are passed over. At skip 8 with len
    // 5, done becomes 5 and nothing is left for the steps below.
    if (const std::size_t skip = offset % block; skip != 0) {
        c.ProcessBlock(counter, stream);
        done = std::min(len, block - skip);
        xorInto(out, in, stream + skip, done);
        addToCounter(counter, block, 1);
    }

    // The cipher advances only the counter's last byte by itself, so whole blocks go in runs that
    // stop where that byte wraps, and the carry is made here.
    std::size_t blocks = (len - done) / block;
    while (blocks != 0) {
        const std::uint8_t low = counter[block - 1];
        // Between 1 and 256 blocks. With low = 0xFE and 10 blocks to do, the first run is 2 and
        // the next starts at 00 with the remaining 8.
        const std::size_t run = std::min<std::size_t>(blocks, 256u - low);
        c.AdvancedProcessBlocks(counter, in + done, out + done, run * block,
                                CryptoPP::BlockTransformation::BT_InBlockIsCounter |
                                    CryptoPP::BlockTransformation::BT_AllowParallel);
        // Set here whatever the cipher left in the byte, so the result does not depend on its
        // write-back. A run up to the wrap gives 256, stored as 0.
        counter[block - 1] = static_cast<std::uint8_t>(low + run);
        if (counter[block - 1] == 0)
            addToCounter(counter, block - 1, 1);
        done += run * block;
        blocks -= run;
    }

    // Fewer bytes than a block remain; the counter already points at their block.
    if (done < len) {
        c.ProcessBlock(counter, stream);
        xorInto(out + done, in + done, stream, len - done);
    }
    secureWipe(stream, sizeof stream);
    return true;
}

LockedBuffer derivePassphraseKey(DigestView digest, IvView iv)
{
    // All 20 IV bytes enter the salt, 29 + 20 = 49 bytes, so IVs differing only in their last four
    // bytes still give different keys although AES counts from the first 16.
    constexpr std::size_t saltLen = kPassphraseDomain.size() + kIvSize;
    std::array<std::uint8_t, saltLen> salt{};
    std::memcpy(salt.data(), kPassphraseDomain.data(), kPassphraseDomain.size());
    std::memcpy(salt.data() + kPassphraseDomain.size(), iv.data(), kIvSize);
    LockedBuffer key(kPassphraseKeySize);
    pbkdf2HmacSha256(digest, salt, kPassphraseIterations, key.span());
    return key;
}

std::unique_ptr<KeyStream> passphraseKeyStream(DigestView digest, IvView iv)
{
    LockedBuffer key = derivePassphraseKey(digest, iv);
    return KeyStream::create(Algorithm::Aes, std::span<const std::uint8_t, kKeyMaterialSize>(key.data(), 32));
}

void pbkdf2HmacSha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out)
{
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
    // The 0 is the library's purpose byte, which PBKDF2 does not use. An iteration count of 0 is
    // raised to 1.
    kdf.DeriveKey(out.data(), out.size(), 0, secret.data(), secret.size(), salt.data(), salt.size(),
                  std::max<std::uint32_t>(iterations, 1));
}

void hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::span<std::uint8_t, 32> out)
{
    CryptoPP::HMAC<CryptoPP::SHA256> mac(key.data(), key.size());
    mac.CalculateDigest(out.data(), data.data(), data.size());
}

std::uint32_t calibratePbkdf2Iterations(double seconds, std::uint32_t floor)
{
    // Secret and salt only feed the timing; the derived bytes are thrown away.
    const std::uint8_t secret[kDigestSize] = {};
    const std::uint8_t salt[16] = {};
    std::uint8_t out[32];
    CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
    // With a time given, DeriveKey runs for that long and answers how many iterations it made.
    const std::size_t done = kdf.DeriveKey(out, sizeof out, 0, secret, sizeof secret, salt, sizeof salt, 1, seconds);
    secureWipe(out, sizeof out);
    // Limited before the cast, which would otherwise cut a count above 32 bits down to its low
    // part.
    const std::size_t capped = std::min<std::size_t>(done, std::numeric_limits<std::uint32_t>::max());
    return std::max(floor, static_cast<std::uint32_t>(capped));
}

bool randomBytes(std::span<std::uint8_t> out)
{
    return platform::fillRandom(out);
}

void Sha1::update(const void* data, std::size_t len)
{
    // An empty piece adds nothing to the digest, and data may then be null.
    if (len != 0)
        m_hash.Update(static_cast<const CryptoPP::byte*>(data), len);
}

void Sha1::finish(std::span<std::uint8_t, kDigestSize> out)
{
    m_hash.Final(out.data());
}

void sha1(const void* data, std::size_t len, std::span<std::uint8_t, kDigestSize> out)
{
    Sha1 h;
    h.update(data, len);
    h.finish(out);
}

bool passwordDigest(std::u16string_view password, std::span<std::uint8_t, kDigestSize> out)
{
    // On an unpaired surrogate the function leaves out as it was, so callers must look at the
    // result before using the digest.
    std::optional<std::string> narrow = platform::toUtf8(password);
    if (!narrow)
        return false;
    sha1(narrow->data(), narrow->size(), out);
    // The UTF-8 copy is the password in clear and must not stay in freed memory.
    secureWipe(narrow->data(), narrow->size());
    return true;
}

} // namespace zxp::zxpapi
