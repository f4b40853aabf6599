#include "disk/driver/DiskFiles.h"

#include <memory>

#include "disk/driver/Discovery.h"
#include "disk/format/Zxpfs.h"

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
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(volume.get(), name, fixedSector, fixed, false);
    if (at.status != disk::ZxpfsStatus::Ok || at.sector >= disk.totalSectors)
        return -1;
    return static_cast<std::int64_t>(at.sector);
}

} // namespace zxp::fde
