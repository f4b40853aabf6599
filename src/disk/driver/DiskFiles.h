#pragma once
// Where a file of a disk's pre-boot file system starts: through the file system's directory, or at
// its fixed sector on the fixed-sector layout.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

inline constexpr std::int64_t kFixedSectorOldMbr = 7;
inline constexpr std::int64_t kFixedSectorSystemData = 8;
inline constexpr std::int64_t kFixedSectorSkipChunk = 9;
inline constexpr std::int64_t kFixedSectorStatus = 10;
inline constexpr std::int64_t kFixedSectorSecurity = 11;

// The absolute first sector of the file, or -1 when the disk has no pre-boot file system (and is
// not on the fixed-sector layout) or no such file.
std::int64_t LocateDiskFile(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector);

} // namespace zxp::fde
