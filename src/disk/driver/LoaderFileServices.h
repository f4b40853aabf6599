#pragma once
// The layout migration's loader file, placed through the driver's loader file placement.
#include <cstdint>

#include "disk/driver/LayoutMigration.h"

namespace zxp::fde {

class LoaderFilePlacement;

kernel::NTSTATUS CreateLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume,
                                         std::uint32_t sectors, std::uint64_t& firstSector);
kernel::NTSTATUS HoldLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume);

// Services whose loader file comes from the placement and is held by it afterwards. The placement
// must outlive the services.
MigrationServices LoaderFileServices(ZxpFdeDisk& disk, LoaderFilePlacement& placement);

} // namespace zxp::fde
