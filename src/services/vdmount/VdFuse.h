#pragma once
// A container's FAT volume served as a folder through FUSE. The FAT module holds the volume as its
// drive 0; every open of one path shares one FatFile (reference-counted, closed on the last
// release), so two writers of a file never allocate clusters for it independently, and the size
// of an open file is its live size. A file that is open can be neither removed nor renamed: its
// directory entry is written back at close and must still be its own.
#include <cstdint>
#include <string>

#include "formats/media/fat/Fat.h"

namespace zxp::vdisk {

struct FuseServeOptions
{
    std::string mountPoint;
    bool readOnly = false;
    // Called once the mount is in place (before requests are served); nothing when mounting failed.
    void (*onMounted)(void* context) = nullptr;
    void* context = nullptr;
};

// Serves drive 0 of the FAT module at the mount point until it is unmounted or a SIGTERM, SIGHUP or
// SIGINT arrives; then closes every file still open and syncs the volume. 0 after a clean end,
// else an errno value (ENODEV: the mount could not be made).
int serveFatVolume(fat::FatVolume& volume, const FuseServeOptions& options);

} // namespace zxp::vdisk
