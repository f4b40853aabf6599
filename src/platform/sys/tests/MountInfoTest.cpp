/*
 * Checks the reading of mount tables and the lookup of block devices, partitions and loop devices.
 * Apart from one test on the process's own mount table, the input is made up: mount lines as text,
 * and small sysfs look-alikes under the test's temporary folder. The lookups take that folder as a
 * parameter, so the machine's real disks do not affect the result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "platform/sys/BlockDevices.h"
#include "testing/Capabilities.h"

namespace zxp::platform {
namespace {

TEST(MountInfo, FieldsAreReadAroundOptionalFieldsAndEscapes)
{
    // Of these eight lines five must survive: the one without fields, the one with minor number x
    // and the one without the dash are dropped. The others carry no, one or two optional fields
    // before the dash, and the last has no line end.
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
    // An escape is a backslash and exactly three octal digits: \040 is a blank, and the 1 after it
    // is an ordinary character.
    EXPECT_EQ(entries[3].source, "/dev/sdb 1");
    EXPECT_EQ(entries[4].mountPoint, "/mnt/last");
}

TEST(MountInfo, OwnTableHoldsTheRootFolder)
{
    // Reads the real table of this process, where only the presence of the root folder can be
    // relied on.
    bool root = false;
    for (const MountEntry& entry : mountTable())
        root = root || entry.mountPoint == "/";
    EXPECT_TRUE(root);
}

// What the kernel lists, in a folder of our own: a disk's two partitions beside a folder that is not
// one, and a loop device over an image at an offset.
TEST(BlockDevices, ThePartOfADiskIsFoundByItsStartAndItsVolumeByItsRootMount)
{
    const std::filesystem::path sys = std::filesystem::path(::testing::TempDir()) / "fake-sys";
    std::filesystem::remove_all(sys);
    const auto write = [](const std::filesystem::path& file, const std::string& line) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << line << "\n";
    };
    // Any block device node will do for the disk: its own number names its folder.
    std::filesystem::create_directories(sys);
    const std::filesystem::path node = sys / "disk-node";
    // Making a device node with mknod takes root.
    ZXP_REQUIRE(zxp::testing::Capability::Root);
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(8, 16)), 0) << std::strerror(errno);
    // The number comes from the node itself, so no disk 8:16 has to exist.
    const auto number = blockDeviceNumber(node);
    ASSERT_EQ(number, (DeviceNumber{8, 16}));
    const std::filesystem::path disk =
        sys / "dev" / "block" / (std::to_string(number->major) + ":" + std::to_string(number->minor));
    // Starts are in sectors of 512 bytes: 2048 stands for byte 1048576 and 1050624 for byte
    // 537919488.
    for (const auto& [name, start, dev] : {std::tuple{"p1", "2048", "8:17"}, std::tuple{"p2", "1050624", "8:18"}}) {
        write(disk / name / "partition", "1");
        write(disk / name / "start", start);
        write(disk / name / "dev", dev);
    }
    // It has the same start as p1, so the lookup of that offset below would be ambiguous if the
    // folder counted.
    write(disk / "queue" / "start", "2048"); // a folder without `partition` is not one
    write(sys / "block" / "loop3" / "loop" / "backing_file", "/images/disk.img");
    // The loop device's offset is in bytes, unlike the partition starts above.
    write(sys / "block" / "loop3" / "loop" / "offset", "1048576");
    write(sys / "block" / "loop3" / "dev", "7:3");

    EXPECT_EQ(deviceShowing(node, 1050624ull * 512, sys), (DeviceNumber{8, 18}));
    EXPECT_EQ(deviceShowing(node, 2048ull * 512, sys), (DeviceNumber{8, 17}));
    // No partition starts at sector 4096; the nearest one before it must not be given instead.
    EXPECT_FALSE(deviceShowing(node, 4096ull * 512, sys));
    EXPECT_EQ(deviceShowing("/images/disk.img", 1048576, sys), (DeviceNumber{7, 3}));
    // Image and offset must both match: here the offset is wrong, in the next line the image.
    EXPECT_FALSE(deviceShowing("/images/disk.img", 4096ull * 512, sys));
    EXPECT_FALSE(deviceShowing("/images/other.img", 1048576, sys));

    const auto table = parseMountInfo("40 22 8:18 /sub /mnt/bind rw - vfat /dev/sdb2 rw\n"
                                      "41 22 8:18 / /media/data rw - vfat /dev/sdb2 rw\n"
                                      "42 22 8:18 / /media/again rw - vfat /dev/sdb2 rw\n");
    // The first line shows only the subfolder /sub of the volume and is passed over; of the two
    // mounts of its root the earlier one wins.
    EXPECT_EQ(rootMountPoint({8, 18}, table), std::filesystem::path("/media/data"));
    // Partition 8:17 is not in the table at all.
    EXPECT_FALSE(rootMountPoint({8, 17}, table));
    std::filesystem::remove_all(sys);
}

// The kernel lists a partition inside its disk's folder and links both by device number.
TEST(BlockDevices, APartitionBelongsToTheDiskWhoseFolderHoldsIt)
{
    const std::filesystem::path sys = std::filesystem::path(::testing::TempDir()) / "fake-sys-disks";
    std::filesystem::remove_all(sys);
    const auto write = [](const std::filesystem::path& file, const std::string& line) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << line << "\n";
    };
    write(sys / "devices" / "sdb" / "dev", "8:16");
    write(sys / "devices" / "sdb" / "sdb1" / "dev", "8:17");
    write(sys / "devices" / "sdb" / "sdb1" / "partition", "1");
    std::filesystem::create_directories(sys / "dev" / "block");
    // The target is relative to the link's own folder, so two steps up from dev/block lead to the
    // root of the made-up tree.
    std::filesystem::create_symlink("../../devices/sdb", sys / "dev" / "block" / "8:16");
    std::filesystem::create_symlink("../../devices/sdb/sdb1", sys / "dev" / "block" / "8:17");

    // The link for 8:17 leads to sdb1, which has a partition file, so the answer is the dev number
    // of the folder above, 8:16. A whole disk answers with its own number, and a number without a
    // link gives nothing.
    EXPECT_EQ(wholeDiskOf({8, 17}, sys), (DeviceNumber{8, 16}));
    EXPECT_EQ(wholeDiskOf({8, 16}, sys), (DeviceNumber{8, 16}));
    EXPECT_FALSE(wholeDiskOf({8, 32}, sys));
    // No node of that device under the folder given: nothing is opened.
    EXPECT_FALSE(openBlockDeviceForReading({8, 16}, sys, sys).valid());
    std::filesystem::remove_all(sys);
}

} // namespace
} // namespace zxp::platform
