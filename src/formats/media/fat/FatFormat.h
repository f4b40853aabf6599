#pragma once
// Making a new FAT volume: the type and cluster size follow from the volume's size, so that a
// container of any size holds the FAT the module, the kernel's vfat and fsck.fat all read as the
// same type. Only the boot sectors, the allocation tables and the root folder are written; the data
// area is left as it is (a sparse file stays sparse).
#include <cstdint>

#include "formats/media/fat/Fat.h"

namespace zxp::fat {

struct FatLayout
{
    std::uint8_t type = 0; // FS_FAT12, FS_FAT16 or FS_FAT32; 0 when the size cannot hold a volume
    std::uint8_t sectorsPerCluster = 0;
    std::uint16_t reservedSectors = 0;
    std::uint16_t rootEntries = 0;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t clusters = 0;
    std::uint32_t totalSectors = 0;
};

// The layout a volume of this many 512-byte sectors gets: FAT12 up to 16 MiB, FAT16 up to 512 MiB,
// FAT32 above. Cluster counts keep clear of the type limits (4,085 and 65,525) that readers
// disagree about.
FatLayout fat_plan(std::uint64_t totalSectors);

// Writes the new volume through drive 0 of the disk layer (512-byte sectors). FR_INVALID_DRIVE when
// no layout fits the size, FR_DISK_ERR when a write fails.
FatResult fat_format(FatDiskLayer& disk, std::uint64_t totalSectors, std::uint32_t volumeId);

} // namespace zxp::fat
