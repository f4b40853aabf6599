#pragma once
// The volumes of the disks this host serves, by the machine's drive-slot table: every partition the
// table gives a letter C..Z becomes a volume record of its disk (its letter as the index byte, its
// layout entry, and for FAT the first data sector), so the volume requests answer for it. A refresh
// drops the records of partitions no longer in the table or on the disk; the volume a loader
// placement registered stays.
#include <cstdint>
#include <filesystem>

#include "disk/driver/Disk.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// What the table gives a partition.
struct DiscoveredVolume final : ZxpFdeVolume
{
    std::uint64_t startingOffset = 0;  // bytes
    std::uint64_t length = 0;          // bytes
    std::uint64_t firstDataSector = 0; // relative to the volume's start; 0 except on FAT volumes
};

// <machine state>/drive-slots, which the service keeps.
std::filesystem::path DriveSlotTablePath();

// The volumes of one disk anew; answers how many it has. A table that cannot be read gives none.
std::size_t RefreshDiskVolumes(ZxpFdeDisk& disk, const std::filesystem::path& table = DriveSlotTablePath());
// Every disk of the table that is not going away.
void RefreshAllVolumes(CZXPFDE_Driver& context);

} // namespace zxp::fde
