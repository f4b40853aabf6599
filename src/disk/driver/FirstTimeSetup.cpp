/*
 * Creates the blocks that first-time setup needs and puts the key block on the disk. The keys form
 * a chain: a user's digest seals the user block, the user block carries the key block's key, and
 * that key opens the key block, which holds the 64-byte disk key. BuildKeyBlock and
 * BuildDefaultUserBlock must therefore be given the same keyBlockKey32, or the user could not get
 * to the disk key. Both builders work in memory only; WriteKeyBlock does the disk write.
 */
#include "disk/driver/FirstTimeSetup.h"

#include <cstring>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/ChunkJournal.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/PrebootUsers.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kSetupPoolTag = 0x55445A58; // "XZDU"

// Works in place on the encrypted range only. The IV is read from the block itself, so it has to
// stay in clear for decryption to find it. CFB runs the cipher forwards in both directions, which
// is why an encryptor serves decryption too, and it needs no padding, so the length does not
// change.
void keyBlockCfb(std::uint8_t* block, const std::uint8_t* key32, bool encrypt)
{
    disk::AesEncryptor aes(key32, 32);
    std::uint8_t* data = block + keyblock::kEncryptedBegin;
    const std::size_t length = keyblock::kEncryptedEnd - keyblock::kEncryptedBegin;
    if (encrypt) {
        disk::CfbEncryptor mode(&aes, block + keyblock::kIv);
        mode.ProcessString(data, length);
    } else {
        disk::CfbDecryptor mode(&aes, block + keyblock::kIv);
        mode.ProcessString(data, length);
    }
}

} // namespace

bool NewUuid(std::uint8_t* out16)
{
    if (out16 == nullptr || !GenerateRandomBytes(out16, 16))
        return false;
    // Sets the version and variant bits and keeps the rest random: 0xAB in byte 6 becomes 0x4B,
    // and 0xFF in byte 8 becomes 0xBF.
    out16[6] = static_cast<std::uint8_t>((out16[6] & 0x0F) | 0x40);
    out16[8] = static_cast<std::uint8_t>((out16[8] & 0x3F) | 0x80);
    return true;
}

NTSTATUS BuildKeyBlock(std::uint8_t type, const std::uint8_t* identity16, const std::uint8_t* keyBlockKey32,
                       const std::uint8_t* diskKey64, std::uint8_t* out512)
{
    if (identity16 == nullptr || keyBlockKey32 == nullptr || diskKey64 == nullptr || out512 == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::memset(out512, 0, keyblock::kSize);
    std::memcpy(out512, "ZXXB", 4);
    zxp::storeLe16(out512 + 4, static_cast<std::uint16_t>(keyblock::kSize));
    out512[6] = 1;
    out512[7] = 2;
    out512[8] = 2;
    out512[keyblock::kType] = type;
    // The random fields are filled before the disk key is copied in, so a failure here hands back
    // a zeroed block that never held the key.
    if (!GenerateRandomBytes(out512 + keyblock::kRandom20, 20) ||
        !GenerateRandomBytes(out512 + keyblock::kRandom16, 16) || !GenerateRandomBytes(out512 + keyblock::kIv, 32)) {
        zxp::secureWipe(out512, keyblock::kSize);
        return STATUS_UNSUCCESSFUL;
    }
    out512[46] = 0;
    std::memcpy(out512 + keyblock::kDiskKey, diskKey64, 64);
    // A known value for OpenKeyBlock to compare after decrypting, which is how it notices a wrong
    // key.
    std::memcpy(out512 + keyblock::kCheck, keyblock::kCheckValue, sizeof(keyblock::kCheckValue));
    keyBlockCfb(out512, keyBlockKey32, true);
    std::memcpy(out512 + keyblock::kIdentity, identity16, 16);
    out512[keyblock::kFlags] = 0;
    // The checksum has to follow the encryption and the last field writes, because OpenKeyBlock
    // verifies it on the block as stored, before decrypting anything.
    disk::ZxpBlockCrc32(out512);
    return STATUS_SUCCESS;
}

// A wrong signature, a bad checksum and a wrong key all give STATUS_UNSUCCESSFUL, and diskKeyOut64
// is written only on success. Decryption runs on a local copy, so the caller's block stays
// encrypted, and the copy is wiped whether or not the key fitted.
NTSTATUS OpenKeyBlock(const std::uint8_t* block512, const std::uint8_t* keyBlockKey32, std::uint8_t* diskKeyOut64)
{
    if (block512 == nullptr || keyBlockKey32 == nullptr || diskKeyOut64 == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (std::memcmp(block512, "ZXXB", 4) != 0 || !disk::ZxpBlockCrc32Valid(block512))
        return STATUS_UNSUCCESSFUL;
    std::uint8_t copy[keyblock::kSize];
    std::memcpy(copy, block512, sizeof(copy));
    keyBlockCfb(copy, keyBlockKey32, false);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (std::memcmp(copy + keyblock::kCheck, keyblock::kCheckValue, sizeof(keyblock::kCheckValue)) == 0) {
        std::memcpy(diskKeyOut64, copy + keyblock::kDiskKey, 64);
        status = STATUS_SUCCESS;
    }
    zxp::secureWipe(copy, sizeof(copy));
    return status;
}

// Fills `sealed` and digestOut20 only on success. A deployment user needs machineSecret20 as well,
// and digest20 must be non-null even then, although its content is not used.
NTSTATUS BuildDefaultUserBlock(const DefaultUserRequest& request, PoolBuffer& sealed, std::uint8_t* digestOut20)
{
    namespace ub = userblock;
    const bool deployment = (request.setupFlags & kSetupDeploymentUser) != 0;
    if (request.name20 == nullptr || request.digest20 == nullptr || request.keyBlockKey32 == nullptr ||
        digestOut20 == nullptr || (deployment && request.machineSecret20 == nullptr))
        return STATUS_INVALID_PARAMETER;
    PoolBuffer block(ub::kSize, kSetupPoolTag);
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::uint8_t* b = block.data();
    std::memset(b, 0, ub::kSize);

    zxp::storeLe32(b, ub::kMagic);
    zxp::storeLe16(b + ub::kBlockSizeField, static_cast<std::uint16_t>(ub::kSize));
    zxp::storeLe32(b + ub::kBlockId, 1);
    b[ub::kVersionMajor] = 2;
    b[ub::kVersionMinor] = request.gpt ? 1 : 0;
    b[ub::kCompanionSlot] = 255;
    zxp::storeLe32(b + ub::kFlags,
                   ub::kFlagCurrentFormat | ub::kFlagWritten | ub::kFlagCountFailures | ub::kFlagPbkdf2);
    // The limit in force, the configured limit and the remaining count start out equal: a
    // failureLimit of 5 stores 5 in all three.
    b[ub::kFailureLimit] = request.failureLimit;
    b[ub::kConfiguredFailureLimit] = request.failureLimit;
    b[ub::kFailuresLeft] = request.failureLimit;
    b[ub::kUsesLeft] = 255;
    b[ub::kConfiguredUses] = 255;

    // A random (version 4) identifier for the user.
    if (!NewUuid(b + ub::kIdentity))
        return STATUS_UNSUCCESSFUL;

    // An empty first byte selects the default name. Otherwise the full kNameLength bytes are
    // copied, so name20 must point to a buffer of at least that size, not just to a short string.
    if (request.name20[0] != 0) {
        std::memcpy(b + ub::kName, request.name20, ub::kNameLength);
    } else {
        std::memcpy(b + ub::kName, "admin", 5);
    }
    b[ub::kName + ub::kNameLength] = 0;
    zxp::storeLe32(b + ub::kZero40, 0);
    zxp::storeLe32(b + ub::kPolicy, 0x80000000u);
    zxp::storeLe32(b + ub::kConfiguredPolicy, 0x80000000u);
    if (!GenerateRandomBytes(b + ub::kRandom, ub::kRandomLength) ||
        !GenerateRandomBytes(b + ub::kSalt, ub::kSaltLength))
        return STATUS_UNSUCCESSFUL;
    // Despite the field's name, this is the key that opens the key block, not the disk key itself.
    std::memcpy(b + ub::kDiskKey, request.keyBlockKey32, ub::kDiskKeyLength);

    std::uint8_t digest[20];
    // A deployment user gets a fixed iteration word and a digest derived from the machine secret.
    // Any other user gets a random iteration word, stored in the block, and the caller's digest.
    if (deployment) {
        zxp::storeLe16(b + ub::kIterations, static_cast<std::uint16_t>(kDeploymentIterationWord));
        zxp::storeLe32(b + ub::kType, kDeploymentUserType);
        DeriveMachineAdminDigest(request.machineSecret20, digest);
    } else {
        if (!GenerateRandomBytes(b + ub::kIterations, 2))
            return STATUS_UNSUCCESSFUL;
        std::memcpy(digest, request.digest20, sizeof(digest));
    }
    // Sealing comes after every field is set. The digest actually used is then handed back, since
    // for a deployment user it is not the one in the request.
    SealUserBlockInPlace(b, digest);
    std::memcpy(digestOut20, digest, sizeof(digest));
    zxp::secureWipe(digest, sizeof(digest));
    sealed = std::move(block);
    return STATUS_SUCCESS;
}

std::uint32_t WriteKeyBlock(ZxpFdeDisk& disk, const std::uint8_t* block512)
{
    const std::int64_t at = KeyBlockLocation(disk);
    // A location of zero or below means there is no place for the block, so sector 0 can never be
    // overwritten from here.
    if (at <= 0)
        return kResultNoStatusBlock;
    NTSTATUS status = WriteSectors(disk, static_cast<std::uint64_t>(at), 1, block512, SL_OVERRIDE_VERIFY_VOLUME);
    // Success is reported only once the flush has succeeded too; a failed flush gives the same
    // result as a failed write.
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    return NT_SUCCESS(status) ? kResultSuccess : kResultIoFailed;
}

} // namespace zxp::fde
