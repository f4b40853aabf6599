/*
 * Turns a container's header, its reader block and a password into the keys of the volume, and
 * then en- or decrypts the volume's sectors. ParseHeader yields the offset of the reader block,
 * UnlockReaderBlock gets the volume key and the IV seed from block and header, and SectorCipher
 * takes both in Key before Transform can work. All ciphers here are AES in counter mode, so one
 * call serves both directions.
 */
#include "media/reader/store/ContainerFormat.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/ByteOrder.h"
#include "formats/media/MediaBlock.h"
#include "formats/reader/StreamCipher.h"

namespace zxp::roam::container {

namespace {

// Counter mode is a stream without padding, so no final call is needed and the length stays the
// same. length must fit an int. Freeing a null context is allowed, which covers a failed
// allocation.
bool ctr(const EVP_CIPHER* type, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
         std::size_t length)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = context != nullptr && EVP_EncryptInit_ex(context, type, nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(context, data, &n, data, static_cast<int>(length)) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

} // namespace

bool AesCtr(unsigned keyBits, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data, std::size_t length)
{
    const EVP_CIPHER* type = keyBits == 128   ? EVP_aes_128_ctr()
                             : keyBits == 192 ? EVP_aes_192_ctr()
                             : keyBits == 256 ? EVP_aes_256_ctr()
                                              : nullptr;
    return type != nullptr && ctr(type, key, iv, data, length);
}

// Leaves parsed untouched when the magic differs, but has filled it when a later check fails, so
// its fields count only after true. An offset of 1000 needs dataStart to be at least 1512.
bool ParseHeader(const std::uint8_t header[kHeaderSize], Header& parsed)
{
    if (std::memcmp(header, "DVC2", 4) != 0)
        return false;
    parsed.flags = loadLe32(header + headeroff::flags);
    parsed.dataStart = loadLe64(header + headeroff::dataStart);
    parsed.partCount = loadLe32(header + headeroff::partCount);
    parsed.readerBlockOffset = loadLe32(header + headeroff::readerBlock);
    return (parsed.flags & kFlagPortable) != 0 && parsed.readerBlockOffset != 0 &&
           static_cast<std::uint64_t>(parsed.readerBlockOffset) + kReaderBlockSize <= parsed.dataStart;
}

std::uint32_t ReaderBlockCrc(const std::uint8_t block[kReaderBlockSize])
{
    std::uint8_t copy[kReaderBlockSize];
    std::memcpy(copy, block, sizeof copy);
    storeLe32(copy + blockoff::crc, 0);
    return RoamCrc32(copy, sizeof copy);
}

void SealReaderBlockCrc(std::uint8_t block[kReaderBlockSize])
{
    // The CRC is computed before the field is written. Any later change to the block, such as to
    // its counters, needs another call.
    storeLe32(block + blockoff::crc, ReaderBlockCrc(block));
}

bool UnlockReaderBlock(std::uint8_t block[kReaderBlockSize], const std::uint8_t header[kHeaderSize],
                       std::string_view password, SecureBuffer& volumeKey, SecureBuffer& ivSeed)
{
    // Emptied first, so that each failing return leaves the caller without keys from an earlier
    // unlock.
    volumeKey = SecureBuffer();
    ivSeed = SecureBuffer();
    const auto bytes = media::NarrowPasswordBytes(password);
    // The SHA-1 of the password is stretched to 32 bytes by SHA-256, of which AES-192 uses the
    // first 24 as its key.
    SecureBuffer digest(SHA_DIGEST_LENGTH), wide(SHA256_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), digest.data());
    SHA256(digest.data(), digest.size(), wide.data());
    SecureBuffer area(block + blockoff::passwordArea, blockoff::passwordAreaSize);
    if (!ctr(EVP_aes_192_ctr(), wide.data(), block + blockoff::passwordIv, area.data(), area.size()))
        return false;
    const std::uint32_t stored = loadLe32(area.data());
    // The stored CRC was taken with its own four bytes as zero, so they are cleared for the check
    // and put back afterwards.
    storeLe32(area.data(), 0);
    if (RoamCrc32(area.data(), area.size()) != stored)
        return false;
    storeLe32(area.data(), stored);
    if (std::memcmp(header + headeroff::keyAreaMagic, "DVCX", 4) != 0)
        return false;
    SecureBuffer keyArea(header + headeroff::keyArea, headeroff::keyAreaSize);
    // The offsets count from the block's start, but area begins at 47: the key lies at 75 - 47 =
    // 28 and the IV at 55 - 47 = 8.
    const std::size_t keyAt = blockoff::keyAreaKey - blockoff::passwordArea;
    const std::size_t ivAt = blockoff::keyAreaIv - blockoff::passwordArea;
    if (!ctr(EVP_aes_256_ctr(), area.data() + keyAt, area.data() + ivAt, keyArea.data(), keyArea.size()))
        return false;
    // Done only after both decryptions worked, so a failed unlock leaves the caller's block as it
    // was.
    std::memcpy(block + blockoff::passwordArea, area.data(), area.size());
    volumeKey = SecureBuffer(keyArea.data() + kVolumeKeyAt, kVolumeKeySize);
    ivSeed = SecureBuffer(keyArea.data() + kIvSeedAt, kIvSeedSize);
    return true;
}

struct SectorCipher::Context
{
    EVP_CIPHER_CTX* cipher = nullptr;
    std::uint8_t key[16]{};
};

SectorCipher::~SectorCipher()
{
    Reset();
}

void SectorCipher::Reset()
{
    if (m_context != nullptr) {
        EVP_CIPHER_CTX_free(m_context->cipher);
        OPENSSL_cleanse(m_context->key, sizeof m_context->key);
        delete m_context;
        m_context = nullptr;
    }
    // OPENSSL_cleanse, unlike a plain memset, is not optimized away when the memory is not read
    // again.
    OPENSSL_cleanse(m_seed.data(), m_seed.size());
}

bool SectorCipher::Key(const std::uint8_t* volumeKey, const std::uint8_t* ivSeed)
{
    Reset();
    auto* context = new Context;
    context->cipher = EVP_CIPHER_CTX_new();
    std::memcpy(context->key, volumeKey, sizeof context->key);
    // Sets cipher and key without an IV, which Transform supplies for each sector. m_context is
    // assigned last, so IsKeyed() holds only after full success.
    if (context->cipher == nullptr ||
        EVP_EncryptInit_ex(context->cipher, EVP_aes_128_ctr(), nullptr, context->key, nullptr) != 1) {
        EVP_CIPHER_CTX_free(context->cipher);
        OPENSSL_cleanse(context->key, sizeof context->key);
        delete context;
        return false;
    }
    std::memcpy(m_seed.data(), ivSeed, m_seed.size());
    m_context = context;
    return true;
}

bool SectorCipher::Transform(std::uint8_t* sectors, std::uint64_t first, std::size_t count)
{
    if (m_context == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t input[kIvSeedSize + 8];
        std::memcpy(input, m_seed.data(), kIvSeedSize);
        // The counter depends on the byte offset in the volume: first 2 and i 1 give sector 3,
        // offset 1536. Passing another first for the same sector yields garbage.
        storeLe64(input + kIvSeedSize, (first + i) * kSectorSize);
        std::uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(input, sizeof input, digest);
        int n = 0;
        std::uint8_t* sector = sectors + i * kSectorSize;
        // Giving only an IV keeps the key and restarts the stream; of the 20 digest bytes the
        // first 16 are used. A failure leaves the sectors before this one already transformed. The
        // context changes here, so threads must not share one cipher at the same time.
        if (EVP_EncryptInit_ex(m_context->cipher, nullptr, nullptr, nullptr, digest) != 1 ||
            EVP_EncryptUpdate(m_context->cipher, sector, &n, sector, static_cast<int>(kSectorSize)) != 1)
            return false;
    }
    return true;
}

} // namespace zxp::roam::container
