/*
 * Turns a file name into its starting sector on a disk, either through the pre-boot file system
 * mounted from the header bytes kept in the disk object or by the fixed-sector layout. The volume
 * is built anew on each call, and nothing in the disk object changes.
 */
#include "disk/driver/DiskFiles.h"

#include <memory>

#include "formats/disk/Zxpfs.h"

namespace zxp::fde {

std::int64_t LocateDiskFile(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector)
{
    const bool fixed = disk.fixedSectorLayout != 0;
    auto volume = std::make_unique<disk::ZxpfsVolume>();
    volume->mounted = false;
    if (disk.fsHeader.size() >= disk::kZxpfsHeaderSize)
        disk::ZxpfsMount(volume.get(), disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors);
    if (!volume->mounted && !fixed)
        return -1;
    // On the fixed-sector layout the lookup runs even with an unmounted volume. A sector at or
    // past totalSectors counts as not found.
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(volume.get(), name, fixedSector, fixed, false);
    if (at.status != disk::ZxpfsStatus::Ok || at.sector >= disk.totalSectors)
        return -1;
    return static_cast<std::int64_t>(at.sector);
}

std::int64_t LocateMetadataFile(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector)
{
    // The fixed-sector layout needs no mounted volume, so the caller's sector is returned as
    // given.
    if (disk.fixedSectorLayout != 0)
        return fixedSector;
    if (disk.fsHeader.size() != disk::kZxpfsHeaderSize)
        return -1;
    disk::ZxpfsVolume volume{};
    if (disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors) != disk::ZxpfsStatus::Ok)
        return -1;
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, -1, false, true);
    return at.status == disk::ZxpfsStatus::Ok ? static_cast<std::int64_t>(at.sector) : -1;
}

std::int64_t KeyBlockLocation(const ZxpFdeDisk& disk)
{
    const std::int64_t at = LocateMetadataFile(disk, "secblk", kFixedSectorSecurity);
    return at > 0 ? at : -1;
}

} // namespace zxp::fde
