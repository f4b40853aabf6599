#pragma once
// The volumes of the disks this host serves, by the machine's drive-slot table: every partition the
// table gives a letter C..Z becomes a volume record of its disk (its letter as the index byte, its
// layout entry, and for FAT the first data sector), so the volume requests answer for it. A refresh
// drops the records of partitions no longer in the table or on the disk; the volume a loader
// placement registered stays.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "disk/driver/Disk.h"
#include "platform/sys/BlockDevices.h"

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

// The volume record that has the drive letter, on any disk that is not going away; null when none.
std::shared_ptr<ZxpFdeVolume> FindVolumeByLetter(CZXPFDE_Driver& context, char letter);

// Points the volume's drive letter at the folder where its file system is mounted now (the device
// that shows its part of the disk, mounted at its root), or forgets the letter's folder while it is
// not mounted: letters follow mounts without a watch. True when the letter has a folder afterwards.
// `sysRoot` and `mounts` stand in for the system's own in tests.
bool MapVolumeFolder(const DiscoveredVolume& volume, const std::filesystem::path& sysRoot = "/sys",
                     const std::optional<std::vector<platform::MountEntry>>& mounts = std::nullopt);

} // namespace zxp::fde
