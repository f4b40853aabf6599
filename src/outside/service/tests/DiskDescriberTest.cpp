// The service's disk descriptions without a driver host: the machine's whole disks by name, then
// the image files the machine setting names, under the numbers a host would give them.
#include <gtest/gtest.h>

#include <fstream>

#include "disk/driver/client/FdeProtocol.h"
#include "outside/service/DiskDescriber.h"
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

} // namespace
} // namespace zxp::service
