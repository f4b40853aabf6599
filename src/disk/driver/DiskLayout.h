#pragma once
// Keeping a disk's view of its medium current: the layout after volumes arrive, the size of a
// medium that was absent at attach, and whether every partition on it is of a type the driver
// handles.
#include "disk/driver/Disk.h"

namespace zxp::fde {

inline constexpr NTSTATUS kStatusUnsupportedPartition = static_cast<NTSTATUS>(0xC0010011u);

// Reads the disk's layout again (whole-disk objects only) and forgets the cached partition mask.
// A one-partition medium whose partition starts at sector 0 has no partition table only when it is
// a removable-media disk.
NTSTATUS RefreshDriveLayout(ZxpFdeDisk& disk);
// True when the disk's size is known. Otherwise re-reads the length, refreshes the layout and
// reloads the removable record (the host serves control requests at passive level, so this runs at
// once rather than as delayed work) and answers false: the caller's request saw no medium.
bool CheckDiskSize(ZxpFdeDisk& disk);
// 0 when every partition of the MBR tables (primary and logical) is empty, extended or handled;
// kStatusUnsupportedPartition for any other type or when sector 0 cannot be read. GPT disks: 0.
NTSTATUS CheckPartitionTypes(ZxpFdeDisk& disk);

} // namespace zxp::fde
