#pragma once
// Pieces of the first encryption set-up of a machine: the pre-boot user that the set-up creates in
// slot 0, whose sealed block alone holds the key that unwraps the disk key.
#include <cstddef>
#include <cstdint>

#include "formats/disk/SecurityBlock.h"

#include "devices/kernel/NtStatus.h"
#include "devices/kernel/Pool.h"

namespace zxp::fde {

inline constexpr std::uint32_t kSetupDeploymentUser = 0x80; // set-up flag: the default user is a deployment user
inline constexpr std::uint32_t kDeploymentIterationWord = 1234;
inline constexpr std::uint32_t kDeploymentUserType = 7;

struct DefaultUserRequest
{
    const std::uint8_t* name20 = nullptr;   // the request's name; empty (first byte 0): "admin"
    const std::uint8_t* digest20 = nullptr; // SHA-1 of the user's password
    std::uint8_t failureLimit = 0;
    std::uint32_t setupFlags = 0;
    bool gpt = false;
    const std::uint8_t* keyBlockKey32 = nullptr;
    const std::uint8_t* machineSecret20 = nullptr; // needed for a deployment user
};

// Builds and seals the default user's 512-byte block. `digestOut` gets the digest the block opens
// with: the request's, or for a deployment user SHA-1 of the machine secret. The plain block and the
// derived key never outlive the call. STATUS_INVALID_PARAMETER for a missing input,
// STATUS_INSUFFICIENT_RESOURCES without memory, STATUS_UNSUCCESSFUL when no random bytes come.
kernel::NTSTATUS BuildDefaultUserBlock(const DefaultUserRequest& request, kernel::PoolBuffer& sealed,
                                       std::uint8_t* digestOut20);

// The security block ZXXB (its layout is shared with the pre-boot manager).
namespace keyblock = disk::keyblock;

// A new 16-byte random (version 4) identifier.
bool NewUuid(std::uint8_t* out16);
// Builds a sealed key block. STATUS_INVALID_PARAMETER for a missing input, STATUS_UNSUCCESSFUL when
// no random bytes come.
kernel::NTSTATUS BuildKeyBlock(std::uint8_t type, const std::uint8_t* identity16, const std::uint8_t* keyBlockKey32,
                               const std::uint8_t* diskKey64, std::uint8_t* out512);
struct ZxpFdeDisk;
// Writes a key block where the disk keeps it and flushes: 0, kResultNoStatusBlock (no place for
// it) or kResultIoFailed.
std::uint32_t WriteKeyBlock(ZxpFdeDisk& disk, const std::uint8_t* block512);
// The disk key of a key block; STATUS_UNSUCCESSFUL (nothing copied) when the block is no ZXXB block,
// its checksum is wrong or the check value does not come out under the key.
kernel::NTSTATUS OpenKeyBlock(const std::uint8_t* block512, const std::uint8_t* keyBlockKey32,
                              std::uint8_t* diskKeyOut64);

} // namespace zxp::fde
