// Where a folder lives, by its mount's file-system type and its device.
#include "platform/file/FolderMedium.h"

#include <gtest/gtest.h>

namespace zxp::platform {
namespace {

// Feeds classifyMount fixed pairs, so no such mounts are needed. `ext4` appears with both flags to
// show that the flag alone moves a disk type from LocalDisk to Removable. `fuseblk`, `fuse.sshfs`
// and `fuse.unknown` give three different answers, as types are matched by their whole name.
TEST(FolderMedium, MountTypesAsTheToolsSortThem)
{
    struct Case
    {
        const char* type;
        bool removable;
        FolderMedium medium;
    } cases[] = {
        {"ext4", false, FolderMedium::LocalDisk},     {"btrfs", false, FolderMedium::LocalDisk},
        {"vfat", true, FolderMedium::Removable},      {"exfat", true, FolderMedium::Removable},
        {"ext4", true, FolderMedium::Removable},      {"fuseblk", false, FolderMedium::LocalDisk},
        {"nfs4", false, FolderMedium::Network},       {"cifs", false, FolderMedium::Network},
        {"fuse.sshfs", false, FolderMedium::Network}, {"9p", false, FolderMedium::Network},
        {"tmpfs", false, FolderMedium::Other},        {"overlay", false, FolderMedium::Other},
        {"fuse.unknown", false, FolderMedium::Other}, {"proc", false, FolderMedium::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyMount(c.type, c.removable), c.medium) << c.type << (c.removable ? " removable" : "");
}

// Uses the running system, but asks only what does not depend on its disks: the `proc` type is on
// neither list, and a missing folder already fails at stat.
TEST(FolderMedium, RealFoldersOfThisMachine)
{
    EXPECT_EQ(folderMedium("/proc"), FolderMedium::Other) << "proc is no disk";
    EXPECT_EQ(folderMedium("/no/such/folder"), FolderMedium::Other);
    // Some systems have no /dev/shm; where it exists it is normally a tmpfs, which is on neither
    // list.
    if (std::filesystem::exists("/dev/shm")) {
        EXPECT_EQ(folderMedium("/dev/shm"), FolderMedium::Other) << "memory is no place for a key-file";
    }
}

} // namespace
} // namespace zxp::platform
