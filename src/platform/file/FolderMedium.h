#pragma once
// What holds a folder: a local disk, a network file system, a removable medium or anything else
// (memory, overlays, unknown FUSE file systems). Tools that place a key-file use it: a key-file on
// a medium that can be pulled, or on a share that can go away, takes the token with it.
#include <filesystem>
#include <string_view>

namespace zxp::platform {

enum class FolderMedium
{
    LocalDisk,
    Network,
    Removable,
    Other,
};

// By the mount's file-system type (as /proc/self/mountinfo names it) and whether its block device
// is removable.
FolderMedium classifyMount(std::string_view fsType, bool removableDevice);

// The medium of an existing folder: its mount found by device number in /proc/self/mountinfo, the
// device's removability from sysfs (its own or its disk's `removable`, or a USB or MMC bus).
// Other when the folder or its mount cannot be found.
FolderMedium folderMedium(const std::filesystem::path& folder);

} // namespace zxp::platform
