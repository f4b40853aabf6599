/*
 * Opens and seals user blocks in place with AES in CFB mode. Both directions take salt, iteration
 * word, flags and vector from the clear part of the block, so these must be final before sealing.
 */
#include "formats/disk/UserBlockSeal.h"

#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"
#include "formats/disk/Hash.h"
#include "formats/disk/UserBlock.h"

namespace zxp::disk::userblock {
namespace {

void cfb(std::uint8_t* block, const std::uint8_t* key16, bool encrypt)
{
    AesEncryptor aes(key16, 16);
    std::uint8_t* data = block + kEncryptedBegin;
    const std::size_t length = kEncryptedEnd - kEncryptedBegin;
    if (encrypt) {
        CfbEncryptor mode(&aes, block + kRandom);
        mode.ProcessString(data, length);
    } else {
        CfbDecryptor mode(&aes, block + kRandom);
        mode.ProcessString(data, length);
    }
}

} // namespace

void DeriveKey(const std::uint8_t* block, const std::uint8_t* digest, std::uint8_t* key16)
{
    if ((zxp::loadLe32(block + kFlags) & kFlagPbkdf2) == 0) {
        for (int i = 0; i < 16; ++i)
            key16[i] = digest[i];
        return;
    }
    // The stored word 1234 gives 1234 + 1500 = 2734 rounds; the mask limits the count to 4095 +
    // 1500 = 5595.
    const std::uint32_t rounds = (zxp::loadLe16(block + kIterations) & 0xFFFu) + kBaseIterations;
    Pbkdf2HmacSha1::DeriveKey(key16, 16, digest, kDigestLength, block + kSalt, kSaltLength, rounds);
}

bool OpenInPlace(std::uint8_t* block, const std::uint8_t* digest)
{
    std::uint8_t key[16];
    DeriveKey(block, digest, key);
    cfb(block, key, false);
    const bool opened = zxp::loadLe32(block + kCheckValue) == kCheckValueWord;
    // Encrypting again with the same key and vector restores the exact ciphertext, because the
    // vector lies outside the encrypted range.
    if (!opened)
        cfb(block, key, true);
    wipeBytes(key, sizeof(key));
    return opened;
}

void SealInPlace(std::uint8_t* block, const std::uint8_t* digest)
{
    zxp::storeLe32(block + kCheckValue, kCheckValueWord);
    std::uint8_t key[16];
    DeriveKey(block, digest, key);
    cfb(block, key, true);
    wipeBytes(key, sizeof(key));
    // The check word comes last, once the ciphertext is in place.
    ZxpBlockCrc32(block);
}

} // namespace zxp::disk::userblock
