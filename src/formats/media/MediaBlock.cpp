/*
 * Unlocks, wraps and locates the media block that carries an encrypted medium's data key. A
 * password is hashed, the digest is stretched with the block's salt into a password key, and that
 * key unwraps the data key, which must decrypt the key check to a known constant before it is
 * handed out. The writer side uses the same cipher call, since counter mode encrypts and decrypts
 * with one operation. The block is found by its magic on optical media and decrypted under a
 * device-bound key on drives. Functions that change a block leave storing it to the caller.
 */
#include "formats/media/MediaBlock.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/ByteOrder.h"
#include "formats/reader/StreamCipher.h"

namespace zxp::media {

namespace {

constexpr int kPasswordIterations = 1500;

void setFlags(MediaBlock& block, std::uint32_t flags)
{
    storeLe32(block.flags, flags);
}

void setTriesLeft(MediaBlock& block, unsigned tries)
{
    // Bits 12-15 alone change: flags 0x5520 (limit 5, 5 tries left) with tries 4 become 0x4520.
    setFlags(block, (Flags(block) & ~0xF000u) | ((tries & 0xF) << 12));
}

// K = PBKDF2-HMAC-SHA1(digest, salt, 1500) for the block; the digest is SHA-1 of the password.
bool passwordKey(const MediaBlock& block, PasswordDigest digest, SecureBuffer& key)
{
    key = SecureBuffer(kDataKeySize);
    return PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(digest.data()), static_cast<int>(digest.size()),
                                  block.salt, sizeof block.salt, kPasswordIterations, static_cast<int>(key.size()),
                                  key.data()) == 1;
}

bool digestOf(std::string_view password, SecureBuffer& digest)
{
    digest = SecureBuffer(20);
    unsigned n = 0;
    const auto bytes = NarrowPasswordBytes(password);
    return EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha1(), nullptr) == 1;
}

// Transforms the buffer in place from the start of the key stream; a second call with the same key
// and IV undoes the first.
bool ctrAtZero(const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* buffer, std::size_t length)
{
    std::uint64_t position = 0;
    return roam::CtrTransformAt(key, iv, position, buffer, length);
}

} // namespace

bool HasMagic(const MediaBlock& block)
{
    return std::memcmp(block.magic, "ZXRS", 4) == 0;
}

std::uint32_t Flags(const MediaBlock& block)
{
    return loadLe32(block.flags);
}

unsigned AttemptLimit(const MediaBlock& block)
{
    return (Flags(block) >> 8) & 0xF;
}

unsigned TriesLeft(const MediaBlock& block)
{
    return (Flags(block) >> 12) & 0xF;
}

std::span<const std::uint8_t> NarrowPasswordBytes(std::string_view utf8Password)
{
    return {reinterpret_cast<const std::uint8_t*>(utf8Password.data()), utf8Password.size()};
}

bool UnlockMediaBlock(const MediaBlock& block, std::string_view password, SecureBuffer& dataKey)
{
    // Cleared here as well, since a failed digest returns before the second function would clear
    // it.
    dataKey = SecureBuffer();
    SecureBuffer digest;
    return digestOf(password, digest) && UnlockMediaBlockWithDigest(block, PasswordDigest(digest.data(), 20), dataKey);
}

bool UnlockMediaBlockWithDigest(const MediaBlock& block, PasswordDigest digest, SecureBuffer& dataKey)
{
    dataKey = SecureBuffer();
    SecureBuffer key;
    if (!passwordKey(block, digest, key))
        return false;
    // The transform works in place, so it runs on a copy and the block stays as read. A wrong
    // password also yields 32 bytes here; the key check below is what tells them from the data
    // key.
    SecureBuffer candidate(block.passwordWrappedKey, sizeof block.passwordWrappedKey);
    SecureBuffer passwordIv(block.passwordIv, 16);
    if (!ctrAtZero(key.data(), passwordIv.data(), candidate.data(), candidate.size()))
        return false;
    SecureBuffer verifier(block.keyCheck, sizeof block.keyCheck);
    SecureBuffer dataIv(block.ivSeed, 16);
    if (!ctrAtZero(candidate.data(), dataIv.data(), verifier.data(), verifier.size()))
        return false;
    // Constant-time comparison, so its duration does not show how many leading bytes agree.
    if (CRYPTO_memcmp(verifier.data(), kKeyCheckConstant.data(), kKeyCheckConstant.size()) != 0)
        return false;
    dataKey = std::move(candidate);
    return true;
}

bool CountWrongPassword(MediaBlock& block)
{
    const unsigned tries = TriesLeft(block);
    // Limit 0 means that wrong passwords are not counted, and with 0 tries there is nothing to
    // take off; the block is unchanged in both cases.
    if (AttemptLimit(block) == 0 || tries == 0)
        return false;
    setTriesLeft(block, tries - 1);
    // With a limit of 3 the count goes 3, 2, 1, and the third wrong password gets here. The key
    // check and the token-wrapped key are kept.
    if (tries - 1 == 0) {
        secureWipe(block.salt, sizeof block.salt);
        secureWipe(block.passwordWrappedKey, sizeof block.passwordWrappedKey);
        secureWipe(block.passwordIv, sizeof block.passwordIv);
    }
    return true;
}

bool ResetTries(MediaBlock& block)
{
    const unsigned limit = AttemptLimit(block);
    if (limit == 0)
        return false;
    // Restores the count alone; a salt and key wiped at zero tries do not come back.
    setTriesLeft(block, limit);
    return true;
}

bool WriteKeyCheck(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize])
{
    // ivSeed must be final before this call: the unlock decrypts the check from the same counter
    // start, so a later change would make the right password fail.
    std::memcpy(block.keyCheck, kKeyCheckConstant.data(), kKeyCheckConstant.size());
    std::uint8_t iv[16];
    std::memcpy(iv, block.ivSeed, 16);
    return ctrAtZero(dataKey, iv, block.keyCheck, sizeof block.keyCheck);
}

bool WrapDataKey(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize], std::string_view password)
{
    SecureBuffer digest;
    return digestOf(password, digest) && WrapDataKeyWithDigest(block, dataKey, PasswordDigest(digest.data(), 20));
}

bool WrapDataKeyWithDigest(MediaBlock& block, const std::uint8_t dataKey[kDataKeySize], PasswordDigest digest)
{
    SecureBuffer key;
    if (!passwordKey(block, digest, key))
        return false;
    // The plain data key stands in the block until the transform replaces it, which is why a
    // failed transform wipes the field.
    std::memcpy(block.passwordWrappedKey, dataKey, kDataKeySize);
    std::uint8_t iv[16];
    std::memcpy(iv, block.passwordIv, 16);
    if (!ctrAtZero(key.data(), iv, block.passwordWrappedKey, sizeof block.passwordWrappedKey)) {
        secureWipe(block.passwordWrappedKey, sizeof block.passwordWrappedKey);
        return false;
    }
    // Set after the wrapping has succeeded, so a failure does not announce a password that opens
    // nothing.
    setFlags(block, Flags(block) | kFlagPasswordAccess);
    return true;
}

int FindOpticalMediaBlock(std::span<const std::uint8_t> bytes, MediaBlock& block)
{
    bytes = bytes.first(std::min(bytes.size(), kOpticalSearchSize));
    static constexpr std::uint8_t kMagic[4] = {'Z', 'X', 'R', 'S'};
    const std::int64_t behind = roam::FindBytes(bytes.data(), bytes.size(), kMagic, 4);
    if (behind < 0)
        return kNoMediaBlock;
    // The search result is the position just behind the magic: 104 for a magic at 100. With 512
    // bytes to search, the last start that still fits is 512 - 316 = 196.
    const std::size_t at = static_cast<std::size_t>(behind) - 4;
    if (at + kMediaBlockSize > bytes.size())
        return kNoMediaBlock;
    std::memcpy(&block, bytes.data() + at, kMediaBlockSize);
    return kMediaOk;
}

int OpenMediaBlockFile(std::span<const std::uint8_t> bytes, const roam::DeviceIdentity& device, std::uint64_t timeKey,
                       MediaBlock& block)
{
    if (bytes.size() < kMediaBlockFileSize)
        return kNoMediaBlock;
    MediaBlockFile file;
    std::memcpy(&file, bytes.data(), kMediaBlockFileSize);
    SecureBuffer key;
    std::uint8_t check[roam::kDeviceKeyDigestSize];
    roam::DeriveDeviceKey(device, timeKey, key, check);
    // Compared before decrypting, so a caller can tell a wrong time key from a damaged block and
    // try the next one.
    if (CRYPTO_memcmp(check, file.check, sizeof check) != 0)
        return kMediaBlockElsewhere;
    if (!ctrAtZero(key.data(), file.header, reinterpret_cast<std::uint8_t*>(&file.block), kMediaBlockSize))
        return kNoMediaBlock;
    // Counter mode decrypts any bytes without complaint, so the magic decides whether the result
    // is a block. The caller's block is written only then.
    const bool found = HasMagic(file.block);
    if (found)
        block = file.block;
    secureWipe(&file, sizeof file);
    return found ? kMediaOk : kNoMediaBlock;
}

bool SealMediaBlockFile(MediaBlockFile& file, const MediaBlock& block, const roam::DeviceIdentity& device,
                        std::uint64_t timeKey)
{
    SecureBuffer key;
    // Also fills the file's check value. The header has to be in place already, because its first
    // 16 bytes start the counter below.
    roam::DeriveDeviceKey(device, timeKey, key, file.check);
    file.block = block;
    return ctrAtZero(key.data(), file.header, reinterpret_cast<std::uint8_t*>(&file.block), kMediaBlockSize);
}

bool TransformBody(const std::uint8_t dataKey[kDataKeySize], const MediaBlock& block, std::uint64_t offset,
                   std::uint8_t* buffer, std::size_t length)
{
    return TransformBody(dataKey, block.ivSeed, offset, buffer, length);
}

bool TransformBody(const std::uint8_t dataKey[kDataKeySize], const std::uint8_t iv[kBodyIvSize], std::uint64_t offset,
                   std::uint8_t* buffer, std::size_t length)
{
    std::uint8_t counter[kBodyIvSize];
    std::memcpy(counter, iv, kBodyIvSize);
    // Any offset works, so a body can be processed in pieces: offset 40 starts 8 bytes into the
    // key stream block of IV + 2.
    return roam::CtrTransformAt(dataKey, counter, offset, buffer, length);
}

} // namespace zxp::media
