#pragma once
// The one-time move of a protected disk's metadata from the fixed sectors near its start (7 to 27)
// into a pre-boot file system inside a new contiguous loader file. Every block is written and read
// back before the next step; the fixed status block in sector 10 is invalidated only when all of
// them arrived, so a failure at any point leaves the disk on its fixed layout, whole.
#include <cstdint>
#include <functional>
#include <vector>

#include "disk/driver/Disk.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/VolumeTable.h"

namespace zxp::fde {

inline constexpr NTSTATUS kStatusNoVolume = static_cast<NTSTATUS>(0xC001000Au);
inline constexpr NTSTATUS kStatusLoaderFileNotCreated = static_cast<NTSTATUS>(0xC001000Du);
inline constexpr std::uint32_t kLoaderFileSectors = 8192;
inline constexpr std::uint16_t kMigratedLoaderValue = 10;

// What the migration takes from the rest of the driver.
struct MigrationServices
{
    // Creates the contiguous loader file `zxploadr.bin` of `sectors` sectors on the volume and
    // answers its first sector on the disk.
    std::function<NTSTATUS(ZxpFdeVolume& volume, std::uint32_t sectors, std::uint64_t& firstSector)> createLoaderFile;
    // Opens the volume's loader file and keeps it open so that it cannot move; may be empty.
    std::function<NTSTATUS(ZxpFdeVolume& volume)> keepLoaderFileOpen;
    // The driver's own 1024-byte directory; empty: the default directory of a fresh loader.
    std::vector<std::uint8_t> directory;
    // The driver's pre-boot user blocks in whole sectors; empty: the fixed user sectors are copied.
    std::vector<std::uint8_t> userBlocks;
    // The driver's system data block (512 bytes); empty: fixed sector 8 is copied.
    std::vector<std::uint8_t> systemDataBlock;
    // The boot disk's 16-byte identity, or null when no boot disk is known.
    const std::uint8_t* bootDiskIdentity = nullptr;
};

// The placeholder first sector of a loader file whose file system starts at fsStart.
std::vector<std::uint8_t> PlaceholderLoaderSector(std::uint64_t fsStart);
// A ZXSK block for [first, first + count), its checksum set.
std::vector<std::uint8_t> SkipChunkBlock(std::uint64_t first, std::uint32_t count);

// 0 with the disk's directory, file system start and skip chunk taken from the new file (the caller
// then clears the fixed-sector flag); kStatusNoVolume without a volume; kStatusLoaderFileNotCreated
// when the loader file cannot be had; otherwise the failure of the step that stopped, with sector 10
// untouched. STATUS_IO_DEVICE_ERROR when a block read back differs from what was written.
NTSTATUS MigrateFixedLayout(ZxpFdeDisk& disk, const MigrationServices& services);

} // namespace zxp::fde
