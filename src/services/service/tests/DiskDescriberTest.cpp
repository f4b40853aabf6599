// The service's disk descriptions without a driver host: the machine's whole disks by name, then
// the image files the machine setting names, under the numbers a host would give them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "clients/fdecontrol/FdeProtocol.h"
#include "services/service/DiskDescriber.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;

class NoHost final : public FdeControl
{
public:
    FdeTransport send(FdeDevice, std::uint32_t, fde::client::FdeRequest&) override { return FdeTransport::NoDevice; }
};

TEST(DiskDescriber, WithoutAHostTheMachinesDisksAreNumberedInTheHostsOrder)
{
    zxp::testing::ScopedTestEnvironment env;
    DescribeOptions options;
    options.sysBlock = env.root() / "block";
    for (const char* name : {"sdb", "loop0", "nvme0n1", "sda", "dm-0"})
        fs::create_directories(options.sysBlock / name);
    for (const char* name : {"sdb", "nvme0n1", "sda"})
        fs::create_directories(options.sysBlock / name / "device");
    const fs::path image = env.root() / "disk.img";
    std::ofstream(image) << std::string(4096, '\0');
    options.images = {image.string()};
    options.imageBus = diskmodel::kBusSata;
    EXPECT_EQ(machineDisks(options),
              (std::vector<std::string>{"/dev/nvme0n1", "/dev/sda", "/dev/sdb", image.string()}));

    NoHost host;
    DriveSlots slots(env.root() / "drive-slots");
    diskmodel::DiskDescription d;
    ASSERT_EQ(describeDisk(host, 3, slots, options, d), 0u);
    EXPECT_EQ(d.disk, 3u);
    EXPECT_EQ(d.path, image.string());
    EXPECT_EQ(d.length, 4096u);
    EXPECT_EQ(d.bus, diskmodel::kBusSata);
    EXPECT_TRUE(d.entries.empty()) << "no layout without the host";
    EXPECT_EQ(describeDisk(host, 4, slots, options, d), fde::kResultDiskNotFound);
}

TEST(DiskDescriber, WithoutAHostTheServiceReadsTheLayoutFromTheDisksOwnTables)
{
    if (std::system("export PATH=/usr/sbin:/sbin:$PATH; command -v sfdisk >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "missing: sfdisk (fdisk)";
    zxp::testing::ScopedTestEnvironment env;
    const fs::path image = env.root() / "mbr.img";
    const std::string made = "export PATH=/usr/sbin:/sbin:$PATH; truncate -s 64M '" + image.string() +
                             "' && printf 'label: dos\\nstart=2048, size=20480, type=c, bootable\\n"
                             "start=22528, type=5\\nstart=24576, size=20480, type=7\\nsize=20480, type=83\\n' | "
                             "sfdisk --no-reread --no-tell-kernel '" +
                             image.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0);
    DescribeOptions options;
    options.sysBlock = env.root() / "block"; // no disks of the machine: the image is disk 0
    options.images = {image.string()};

    NoHost host;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> block;
    ASSERT_EQ(diskLayout(host, 0, options, length, block), 0u);
    EXPECT_EQ(length, 64u << 20);
    ASSERT_GE(block.size(), 512u + 48u);
    EXPECT_EQ(block[510], 0x55) << "the first sector comes first";
    const std::uint8_t* layout = block.data() + 512;
    const auto u32 = [](const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; };
    const auto u64 = [&u32](const std::uint8_t* p) { return u32(p) | std::uint64_t{u32(p + 4)} << 32; };
    EXPECT_EQ(u32(layout), 0u) << "MBR style";
    ASSERT_EQ(u32(layout + 4), 6u) << "four primary slots, then the two logical drives";
    ASSERT_EQ(block.size(), 512u + 48u + 6u * 144u);
    // Start and length in bytes, and the type byte, of each entry.
    const struct
    {
        std::uint64_t start, length;
        std::uint8_t type;
    } expected[] = {{2048, 20480, 0x0C}, {22528, 108544, 0x05}, {0, 0, 0},
                    {0, 0, 0},           {24576, 20480, 0x07},  {47104, 20480, 0x83}};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint8_t* entry = layout + 48 + 144 * i;
        EXPECT_EQ(u64(entry + 8), expected[i].start * 512) << i;
        EXPECT_EQ(u64(entry + 16), expected[i].length * 512) << i;
        EXPECT_EQ(entry[32], expected[i].type) << i;
    }

    // The description lists the same entries, and the disk beyond the last is none.
    DriveSlots slots(env.root() / "drive-slots");
    diskmodel::DiskDescription d;
    ASSERT_EQ(describeDisk(host, 0, slots, options, d), 0u);
    EXPECT_EQ(d.entries.size(), 3u) << "the partitions; the extended entry and empty slots are none";
    EXPECT_EQ(diskLayout(host, 1, options, length, block), fde::kResultDiskNotFound);
}

// A disk the service may not open (a device policy, a container) is described as the block device
// it is, not as an empty image file.
TEST(DiskDescriber, ADiskThatCannotBeOpenedIsStillABlockDevice)
{
    ZXP_REQUIRE(zxp::testing::Capability::DeviceNodes);
    zxp::testing::ScopedTestEnvironment env;
    // A major number left for local use, with no driver behind it: open fails, stat does not.
    const fs::path node = env.root() / "disk";
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(242, 7)), 0) << std::strerror(errno);
    DescribeOptions options;
    options.sysBlock = env.root() / "block";
    options.images = {node.string()};
    options.imageBus = diskmodel::kBusSata;

    NoHost host;
    DriveSlots slots(env.root() / "drive-slots");
    diskmodel::DiskDescription d;
    ASSERT_EQ(describeDisk(host, 0, slots, options, d), 0u);
    EXPECT_EQ(d.path, node.string());
    EXPECT_EQ(d.major, 242u);
    EXPECT_EQ(d.minor, 7u);
    EXPECT_NE(d.bus, diskmodel::kBusSata) << "not the bus an image file reports";
    EXPECT_NE(d.model, "Disk image");
    EXPECT_EQ(d.readError, static_cast<std::uint32_t>(ENXIO)) << "why it shows no layout";

    // What the kernel's tree knows of it: a 256 GiB disk of 4096-byte sectors on a virtio bus.
    options.sysRoot = env.root() / "sys";
    const fs::path device = options.sysRoot / "devices/pci0000:00/0000:00:02.0/virtio1";
    const fs::path disk = device / "block/vdz";
    fs::create_directories(disk / "queue");
    fs::create_directories(options.sysRoot / "dev/block");
    fs::create_directories(options.sysRoot / "bus/virtio");
    fs::create_symlink("../../../../bus/virtio", device / "subsystem");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/virtio1/block/vdz", options.sysRoot / "dev/block/242:7");
    fs::create_symlink("../..", disk / "device");
    std::ofstream(disk / "size") << "536870912\n";
    std::ofstream(disk / "queue/logical_block_size") << "4096\n";
    std::ofstream(disk / "removable") << "0\n";
    std::ofstream(disk / "ro") << "0\n";
    ASSERT_EQ(describeDisk(host, 0, slots, options, d), 0u);
    EXPECT_EQ(d.length, 256ull << 30);
    EXPECT_EQ(d.sectorSize, 4096u);
    EXPECT_EQ(d.bus, diskmodel::kBusVirtual);
    EXPECT_FALSE(d.removable);
    EXPECT_EQ(d.readError, static_cast<std::uint32_t>(ENXIO));
}

// An image the host serves from a folder the service's unit keeps from it (a home or temporary
// folder) is told as one the service cannot see, not as a read-only disk without file systems.
TEST(DiskDescriber, AServedImageTheServiceCannotSeeIsToldSo)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path visible = env.root() / "visible.img";
    std::ofstream(visible) << std::string(1 << 20, '\0');
    const struct
    {
        const char* name;
        std::string path;
        std::uint32_t readError;
        bool readOnly;
    } cases[] = {
        {"hidden", (env.root() / "hidden" / "disk.img").string(), ENOENT, false},
        {"visible", visible.string(), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeDriver driver;
        driver.diskName = c.path;
        testing::FakeControl host(driver);
        DescribeOptions options;
        options.sysBlock = env.root() / "block";
        DriveSlots slots(env.root() / "drive-slots");
        diskmodel::DiskDescription d;
        ASSERT_EQ(describeDisk(host, 0, slots, options, d), 0u);
        EXPECT_EQ(d.path, c.path);
        EXPECT_EQ(d.readError, c.readError);
        EXPECT_EQ(d.readOnly, c.readOnly);
    }
}

} // namespace
} // namespace zxp::service
