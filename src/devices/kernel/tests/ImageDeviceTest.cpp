/*
 * Tests ImageDevice over image files and, where loop devices are available, over a real block
 * node. makeImage writes files whose bytes give their sector number, transfer sends reads and
 * writes, and describe unpacks the storage descriptor. The block device test pairs a real loop
 * node with a made-up sysfs tree, so the reported bus, product and removable flag must come from
 * that tree.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/ImageDevice.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "testing/Capabilities.h"
#include "testing/LoopDevice.h"
#include "testing/ReadRest.h"

namespace zxp::kernel {
namespace {

std::filesystem::path makeImage(const char* name, std::size_t bytes)
{
    const std::filesystem::path path = platform::placePath(platform::Place::MachineState) / name;
    std::filesystem::create_directories(path.parent_path());
    std::vector<char> content(bytes);
    // Each byte holds its sector number modulo 256, so a read from the wrong place shows in the
    // data.
    for (std::size_t i = 0; i < bytes; ++i)
        content[i] = static_cast<char>(i / 512);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(bytes));
    return path;
}

// The vector's size sets the transfer length, and its storage is the buffer: a read overwrites it,
// a write sends it.
NTSTATUS transfer(ImageDevice& device, IrpMajor major, std::uint64_t offset, std::vector<std::uint8_t>& data)
{
    IoRequest request;
    request.major = major;
    request.byteOffset = offset;
    request.length = static_cast<std::uint32_t>(data.size());
    request.userBuffer = data.data();
    return IoCallDriverAndWait(device, request);
}

TEST(ImageDevice, ReadsAndWritesWholeSectorsInPlace)
{
    const auto path = makeImage("disk.img", 16 * 512);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto device = ImageDevice::open({path}, status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    std::vector<std::uint8_t> sector(512);
    ASSERT_EQ(transfer(*device, IrpMajor::Read, 3 * 512, sector), STATUS_SUCCESS);
    EXPECT_EQ(sector, std::vector<std::uint8_t>(512, 3));

    std::vector<std::uint8_t> two(1024, 0xEE);
    // Writes the last two of 16 sectors, ending exactly at the end of the medium. The checks below
    // read the file directly: the last byte of sector 13 must be untouched, the first and last
    // written bytes changed, and the file no longer than before.
    ASSERT_EQ(transfer(*device, IrpMajor::Write, 14 * 512, two), STATUS_SUCCESS);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> content = zxp::testing::readRestAs<std::vector<char>>(in);
    ASSERT_EQ(content.size(), 16u * 512);
    EXPECT_EQ(static_cast<std::uint8_t>(content[13 * 512 + 511]), 13);
    EXPECT_EQ(static_cast<std::uint8_t>(content[14 * 512]), 0xEE);
    EXPECT_EQ(static_cast<std::uint8_t>(content[16 * 512 - 1]), 0xEE);
}

TEST(ImageDevice, RefusesTransfersOutsideTheMediumOrOffSectorBoundaries)
{
    const auto path = makeImage("edges.img", 8 * 512);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto device = ImageDevice::open({path}, status);
    ASSERT_NE(device, nullptr);
    struct Case
    {
        std::uint64_t offset;
        std::size_t length;
        NTSTATUS expected;
    };
    // The medium has 8 sectors, 4096 bytes. In order: the last sector, one just past the end, one
    // that crosses the end, an unaligned offset and an unaligned length. The final offset is 2^64
    // - 512: it is aligned, and adding 512 wraps to 0, so a bounds check that adds offset and
    // length would let it through.
    const Case cases[] = {
        {7 * 512, 512, STATUS_SUCCESS},
        {8 * 512, 512, STATUS_INVALID_PARAMETER},
        {7 * 512, 1024, STATUS_INVALID_PARAMETER},
        {100, 512, STATUS_INVALID_PARAMETER},
        {0, 100, STATUS_INVALID_PARAMETER},
        {~0ull - 511, 512, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data(c.length);
        EXPECT_EQ(transfer(*device, IrpMajor::Read, c.offset, data), c.expected) << c.offset << "+" << c.length;
    }
}

TEST(ImageDevice, AnswersGeometryLengthAndName)
{
    const auto path = makeImage("big.img", 4096 * 32);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The image is 32 sectors of 4096 bytes, so a device that ignored the given sector size would
    // fail the geometry check.
    auto device = ImageDevice::open({path, 4096, false, true, u"\\Device\\Harddisk7\\DR7"}, status);
    ASSERT_NE(device, nullptr);

    std::uint8_t geometry[kDiskGeometrySize] = {};
    ASSERT_EQ(sendDeviceControl(*device, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, geometry, nullptr), STATUS_SUCCESS);
    // In the geometry, the media type is at byte 8, after the 8-byte cylinder count, and the bytes
    // per sector are at byte 20.
    EXPECT_EQ(zxp::loadLe32(geometry + 8), kMediaRemovable);
    EXPECT_EQ(zxp::loadLe32(geometry + 20), 4096u);

    std::uint8_t length[8] = {};
    ASSERT_EQ(sendDeviceControl(*device, IOCTL_DISK_GET_LENGTH_INFO, {}, length, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(zxp::loadLe64(length), 4096u * 32);

    // Too little room: the warning still says how long the name is.
    std::uint8_t small[4] = {};
    std::uint64_t returned = 0;
    EXPECT_EQ(sendDeviceControl(*device, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, small, &returned),
              STATUS_BUFFER_OVERFLOW);
    // The name has 21 UTF-16 units, 42 bytes. The answer is a 2-byte length followed by the name,
    // so the full buffer needs 44 bytes, and the name's first character sits at byte 2.
    EXPECT_EQ(zxp::loadLe16(small), 21 * 2);
    std::vector<std::uint8_t> whole(2 + 42);
    EXPECT_EQ(sendDeviceControl(*device, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, {}, whole, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, whole.size());
    EXPECT_EQ(zxp::loadLe16(whole.data() + 2), u'\\');
}

TEST(ImageDevice, RefusesImagesThatAreNotWholeSectors)
{
    // Three sectors and one byte, the smallest excess over whole sectors.
    const auto path = makeImage("odd.img", 512 * 3 + 1);
    // Starts as success so that the failure code must have been set by open().
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(ImageDevice::open({path}, status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ImageDevice::open({path.string() + ".missing"}, status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// The storage descriptor: its bus and removable-media byte, and the product text when there is one.
struct Descriptor
{
    // A value that neither expected bus has, so a failed query shows up as a mismatch in the test.
    std::uint32_t bus = 0xFFFFFFFF;
    bool removable = false;
    std::string product;
};
Descriptor describe(ImageDevice& device)
{
    const std::uint8_t query[12] = {};
    std::vector<std::uint8_t> answer(512);
    std::uint64_t returned = 0;
    Descriptor d;
    if (sendDeviceControl(device, IOCTL_STORAGE_QUERY_PROPERTY, query, answer, &returned) != STATUS_SUCCESS ||
        returned < kStorageDescriptorSize)
        return d;
    d.bus = zxp::loadLe32(answer.data() + kStorageDescriptorBus);
    d.removable = answer[kStorageDescriptorRemovable] != 0;
    // An offset of 0 means there is no product text. Otherwise it counts from the start of the
    // answer, and the text is read up to its NUL.
    if (const std::uint32_t at = zxp::loadLe32(answer.data() + kStorageDescriptorProductOffset); at != 0)
        d.product = reinterpret_cast<const char*>(answer.data() + at);
    return d;
}

// A block device reports the bus and removable flag that sysfs gives it: here a loop device that a
// made-up sysfs tree shows as a USB stick's unit, then as a card in an SD slot.
TEST(ImageDevice, ABlockDeviceReportsTheBusThatSysfsShows)
{
    ZXP_REQUIRE(zxp::testing::Capability::LoopDevices);
    const auto image = makeImage("loop.img", 64 * 512);
    const zxp::testing::ScopedLoopDevice loop(image);
    const std::string& node = loop.node();
    ASSERT_EQ(node.rfind("/dev/loop", 0), 0u) << node;
    struct stat st = {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    // sysfs names block devices by "major:minor" under dev/block, so the link made below must
    // carry the loop node's real numbers.
    const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    namespace fs = std::filesystem;
    const fs::path sys = platform::placePath(platform::Place::MachineState) / "sys";
    const auto file = [](const fs::path& at, const std::string& text) {
        fs::create_directories(at.parent_path());
        std::ofstream(at) << text << "\n";
    };
    // Puts a disk folder behind the loop node's number. The old dev folder goes first because
    // create_symlink fails on an existing name.
    const auto lay = [&](const fs::path& disk, const std::string& removable) {
        fs::remove_all(sys / "dev");
        file(disk / "removable", removable);
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(disk, sys / "dev/block" / number);
    };
    const struct
    {
        const char* what;
        std::function<fs::path()> tree;
        std::string removable;
        std::uint32_t bus;
        std::string product;
    } cases[] = {
        {"a USB disk with fixed media",
         [&] {
             // The USB ids sit on an ancestor of the unit, while the model sits on the unit that
             // the disk's "device" link points to, so the bus and the product come from different
             // levels of the tree.
             const fs::path usb = sys / "devices/pci0/usb1/1-1";
             file(usb / "idVendor", "0951");
             file(usb / "idProduct", "1666");
             const fs::path unit = usb / "1-1:1.0/host6/target6:0:0/6:0:0:0";
             file(unit / "model", "Stick 1");
             fs::create_directories(unit / "block/sdb");
             fs::create_directory_symlink(unit, unit / "block/sdb/device");
             return unit / "block/sdb";
         },
         "0", 7, "Stick 1"},
        {"an SD card with removable media",
         [&] {
             // The card has no USB ancestor; what marks it is the "subsystem" link to bus/mmc and
             // the type "SD". Its product text comes from "name" instead of "model".
             const fs::path card = sys / "devices/pci0/mmc_host/mmc0/mmc0:aaaa";
             fs::create_directories(sys / "bus/mmc");
             fs::create_directories(card);
             fs::create_directory_symlink(sys / "bus/mmc", card / "subsystem");
             file(card / "type", "SD");
             file(card / "name", "SU08G");
             fs::create_directories(card / "block/mmcblk0");
             fs::create_directory_symlink(card, card / "block/mmcblk0/device");
             return card / "block/mmcblk0";
         },
         "1", 12, "SU08G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sys);
        // The tree is built as the argument, before lay() runs, which is why lay() clears only the
        // dev folder and not all of sys.
        lay(c.tree(), c.removable);
        ImageDeviceOptions options;
        options.path = node;
        options.readOnly = true;
        // Points the lookup at the made-up tree, while the path still opens the real loop node.
        options.sysRoot = sys;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto device = ImageDevice::open(options, status);
        ASSERT_NE(device, nullptr) << std::hex << status;
        const Descriptor d = describe(*device);
        EXPECT_EQ(d.bus, c.bus);
        EXPECT_EQ(d.removable, c.removable == "1");
        EXPECT_EQ(d.product, c.product);
        std::uint8_t geometry[kDiskGeometrySize] = {};
        ASSERT_EQ(sendDeviceControl(*device, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, geometry, nullptr), STATUS_SUCCESS);
        // The geometry's media type must agree with the descriptor's removable byte, as both
        // describe the same flag.
        EXPECT_EQ(zxp::loadLe32(geometry + 8), c.removable == "1" ? kMediaRemovable : kMediaFixed);
    }
}

} // namespace
} // namespace zxp::kernel
