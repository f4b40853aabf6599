#pragma once
// The loader boot sector: sector 0 of a disk while the BIOS pre-boot loader is installed. It keeps
// the disk's partition table and signature area, names the loader file's first sector behind its
// "ZXBL" marker, and points at the sector that holds a copy of the MBR it replaced.
#include <cstddef>
#include <cstdint>

#include "disk/driver/Disk.h"
#include "formats/disk/PrebootFiles.h"

namespace zxp::fde {

inline constexpr std::size_t kLoaderIdOffset = disk::loadermark::kIdOffset;
inline constexpr std::size_t kLoaderRefTemplateOffset = 24;
inline constexpr std::size_t kSavedMbrPointerOffset = 56;
inline constexpr std::size_t kSignatureAreaOffset = 437;
inline constexpr std::size_t kSignatureAreaSize = 9;
inline constexpr std::size_t kPartitionTableOffset = 446;
inline constexpr std::size_t kPartitionTableSize = 64;

// The 512-byte template the loader boot sector is made from.
const std::uint8_t* LoaderBootSectorTemplate();
bool CarriesLoaderId(const std::uint8_t* sector512);

// Puts the loader boot sector in sector 0: the table and signature area of the present sector 0
// are kept; when the loader is not yet in place the present sector is saved first (at
// savedMbrSector unless it is -1, and in the disk's `oldmbr` file when it has a directory); when it
// is in place its saved-MBR pointer is kept and `oldmbr` is left alone, so a re-installation never
// overwrites the original MBR with a loader sector. Sector 0 is written only from data that was
// read: a failed read of it answers that failure and writes nothing.
NTSTATUS InstallLoaderMbr(ZxpFdeDisk& disk, std::uint64_t loaderStart, std::uint16_t loaderValue,
                          std::int64_t savedMbrSector);

} // namespace zxp::fde
