#include "disk/driver/FirstTimeSetup.h"

#include <cstring>

#include "disk/driver/Driver.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/format/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kPoolTag = 0x55445A58; // "XZDU"

} // namespace

NTSTATUS BuildDefaultUserBlock(const DefaultUserRequest& request, PoolBuffer& sealed, std::uint8_t* digestOut20)
{
    namespace ub = userblock;
    const bool deployment = (request.setupFlags & kSetupDeploymentUser) != 0;
    if (request.name20 == nullptr || request.digest20 == nullptr || request.keyBlockKey32 == nullptr ||
        digestOut20 == nullptr || (deployment && request.machineSecret20 == nullptr))
        return STATUS_INVALID_PARAMETER;
    PoolBuffer block(ub::kSize, kPoolTag);
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::uint8_t* b = block.data();
    std::memset(b, 0, ub::kSize);

    disk::storeLe32(b, ub::kMagic);
    disk::storeLe16(b + ub::kBlockSizeField, static_cast<std::uint16_t>(ub::kSize));
    disk::storeLe32(b + ub::kBlockId, 1);
    b[ub::kVersionMajor] = 2;
    b[ub::kVersionMinor] = request.gpt ? 1 : 0;
    b[ub::kCompanionSlot] = 255;
    disk::storeLe32(b + ub::kFlags,
                    ub::kFlagCurrentFormat | ub::kFlagWritten | ub::kFlagCountFailures | ub::kFlagPbkdf2);
    b[ub::kFailureLimit] = request.failureLimit;
    b[ub::kConfiguredFailureLimit] = request.failureLimit;
    b[ub::kFailuresLeft] = request.failureLimit;
    b[ub::kUsesLeft] = 255;
    b[ub::kConfiguredUses] = 255;

    // A random (version 4) identifier for the user.
    std::uint8_t* id = b + ub::kIdentity;
    if (!GenerateRandomBytes(id, ub::kIdentityLength))
        return STATUS_UNSUCCESSFUL;
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);

    if (request.name20[0] != 0) {
        std::memcpy(b + ub::kName, request.name20, ub::kNameLength);
    } else {
        std::memcpy(b + ub::kName, "admin", 5);
    }
    b[ub::kName + ub::kNameLength] = 0;
    disk::storeLe32(b + ub::kZero40, 0);
    disk::storeLe32(b + ub::kPolicy, 0x80000000u);
    disk::storeLe32(b + ub::kConfiguredPolicy, 0x80000000u);
    if (!GenerateRandomBytes(b + ub::kRandom, ub::kRandomLength) ||
        !GenerateRandomBytes(b + ub::kSalt, ub::kSaltLength))
        return STATUS_UNSUCCESSFUL;
    std::memcpy(b + ub::kDiskKey, request.keyBlockKey32, ub::kDiskKeyLength);

    std::uint8_t digest[20];
    if (deployment) {
        disk::storeLe16(b + ub::kIterations, static_cast<std::uint16_t>(kDeploymentIterationWord));
        disk::storeLe32(b + ub::kType, kDeploymentUserType);
        DeriveMachineAdminDigest(request.machineSecret20, digest);
    } else {
        if (!GenerateRandomBytes(b + ub::kIterations, 2))
            return STATUS_UNSUCCESSFUL;
        std::memcpy(digest, request.digest20, sizeof(digest));
    }
    SealUserBlockInPlace(b, digest);
    std::memcpy(digestOut20, digest, sizeof(digest));
    zxp::secureWipe(digest, sizeof(digest));
    sealed = std::move(block);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
