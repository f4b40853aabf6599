#pragma once
// Where a file of a disk's pre-boot file system starts: through the file system's directory, or at
// its fixed sector on the fixed-sector layout.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

// The pre-boot area behind the loader file's first 128 sectors.
inline constexpr std::uint32_t kZxpfsAreaSectors = 8192 - 128;

inline constexpr std::int64_t kFixedSectorOldMbr = 7;
inline constexpr std::int64_t kFixedSectorSystemData = 8;
inline constexpr std::int64_t kFixedSectorSkipChunk = 9;
inline constexpr std::int64_t kFixedSectorStatus = 10;
inline constexpr std::int64_t kFixedSectorSecurity = 11;

// The absolute first sector of the file, or -1 when the disk has no pre-boot file system (and is
// not on the fixed-sector layout) or no such file.
std::int64_t LocateDiskFile(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector);

// The conversion's metadata files: at their fixed sector on the fixed-sector layout, else only
// through the directory of the disk's own pre-boot file system. -1 when there is none.
std::int64_t LocateMetadataFile(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector);
// The disk's key block ("secblk"), or -1. Never sector 0: that is the loader's, and a directory
// from the disk that points there must not have the key block written over it.
std::int64_t KeyBlockLocation(const ZxpFdeDisk& disk);

} // namespace zxp::fde
