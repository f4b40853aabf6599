#include <gtest/gtest.h>

#include <string>

#include "platform/sys/BlockDevices.h"

namespace zxp::platform {
namespace {

TEST(MountInfo, FieldsAreReadAroundOptionalFieldsAndEscapes)
{
    const std::string text =
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "25 22 259:1 / /boot/efi rw,relatime shared:5 master:2 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
        "30 22 0:26 / /run rw - tmpfs tmpfs rw\n"
        "31 22 8:17 /sub /mnt/with\\040blank rw - vfat /dev/sdb\\0401 rw\n"
        "bad line without fields\n"
        "32 22 8:x / /mnt/badnumber rw - vfat /dev/sdc rw\n"
        "33 22 8:18 / /mnt/nodash rw shared:9\n"
        "34 22 8:19 / /mnt/last rw - vfat /dev/sdd1 rw";
    const auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[1].major, 259u);
    EXPECT_EQ(entries[1].minor, 1u);
    EXPECT_EQ(entries[1].mountPoint, "/boot/efi");
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/nvme0n1p1");
    EXPECT_EQ(entries[2].major, 0u);
    EXPECT_EQ(entries[3].root, "/sub");
    EXPECT_EQ(entries[3].mountPoint, "/mnt/with blank");
    EXPECT_EQ(entries[3].source, "/dev/sdb 1");
    EXPECT_EQ(entries[4].mountPoint, "/mnt/last");
}

TEST(MountInfo, OwnTableHoldsTheRootFolder)
{
    bool root = false;
    for (const MountEntry& entry : mountTable())
        root = root || entry.mountPoint == "/";
    EXPECT_TRUE(root);
}

} // namespace
} // namespace zxp::platform
