#pragma once
// Finding a disk's metadata: the loader in sector 0 and its pre-boot file system, or the blocks at
// their fixed sectors; then the skip chunk, the status block with its regions and the disk's key.
// Every block read comes from an untrusted disk: a failed read counts as "not present", block
// checksums are verified (a mismatch is logged, the block still taken), and nothing is read from
// outside the sector copy.
#include <array>
#include <cstdint>
#include <vector>

#include "disk/driver/Disk.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/RemovableRecord.h"

namespace zxp::fde {

inline constexpr std::uint32_t kSecurityFlagHandedOverKey = 0x01;

// What discovery needs from the driver, and what it finds for the driver as a whole.
struct DiscoveryInputs
{
    const std::uint8_t* handoverCopy = nullptr;  // 1024 bytes, or null when no block was taken
    const std::uint8_t* handedOverKey = nullptr; // 64 bytes, or null when no key was handed over
};

struct DiscoveryResults
{
    bool loaderStartFound = false;
    std::uint64_t loaderStart = 0;
    std::uint16_t loaderVersion = 0;
    bool bootFsFound = false;
    std::uint64_t bootFsStart = 0;
    std::vector<std::uint8_t> bootFsHeader;    // 1024 bytes when found
    std::vector<std::uint8_t> systemDataBlock; // 512 bytes when read
    std::uint32_t protectedDisks = 0;
    std::uint32_t checksumMismatches = 0;
};

// Runs discovery with the driver's own hand-over copy and key, and enters the driver-wide results in
// the context. 0, or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS DiscoverMetadata(ZxpFdeDisk& disk);
NTSTATUS DiscoverMetadata(ZxpFdeDisk& disk, const DiscoveryInputs& inputs, DiscoveryResults& results);

// False (with a prominent log line) while the disk's key is only the publicly known placeholder: no
// conversion may start or resume under it.
bool ConversionKeyAcceptable(const ZxpFdeDisk& disk);

} // namespace zxp::fde
