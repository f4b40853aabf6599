/*
 * Supplies a migration with callbacks that create and hold the loader file through a
 * LoaderFilePlacement, leaving the optional block fields empty.
 */
#include "disk/driver/LoaderFileServices.h"

namespace zxp::fde {

MigrationServices LoaderFileServices(ZxpFdeDisk& disk, LoaderFilePlacement& placement)
{
    MigrationServices services;
    // The disk is captured by reference too, so it must also outlive the returned services.
    services.createLoaderFile = [&disk, &placement](ZxpFdeVolume& volume, std::uint32_t sectors,
                                                    std::uint64_t& firstSector) {
        return CreateLoaderFileThrough(placement, disk, volume, sectors, firstSector);
    };
    services.keepLoaderFileOpen = [&disk, &placement](ZxpFdeVolume& volume) {
        return HoldLoaderFileThrough(placement, disk, volume);
    };
    return services;
}

} // namespace zxp::fde
