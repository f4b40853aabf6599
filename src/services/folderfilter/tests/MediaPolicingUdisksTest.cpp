// The removable-media policy on a medium the desktop mounted through the real udisks (on a private
// system bus): a "block" verdict unmounts it and udisks sees it go; "read-only" sets the kernel's
// switch and remounts it read-only.
#include "services/folderfilter/MediaPolicing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/ReadRest.h"
#include "testing/udisks/PrivateUdisks.h"

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;

std::optional<platform::MountEntry> mountOf(const std::string& node)
{
    for (const platform::MountEntry& m : platform::mountTable())
        if (m.source == node)
            return m;
    return std::nullopt;
}

TEST(UdisksMedium, BlockUnmountsAndReadOnlyRemountsWhatUdisksMounted)
{
    if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
        GTEST_SKIP() << missing;
    const fs::path image = zxp::testing::privateUdisksFolder() / "stick.img";
    std::ofstream(image, std::ios::binary).write(std::string(8 << 20, '\0').data(), 8 << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -L STICK " + image.string()).c_str()), 0);
    std::string error;
    const auto node = zxp::testing::udisksLoopSetup(image, error);
    ASSERT_TRUE(node) << error;
    struct stat st
    {};
    ASSERT_EQ(::stat(node->c_str(), &st), 0);
    const platform::DeviceNumber device{major(st.st_rdev), minor(st.st_rdev)};

    std::uint32_t word = 0;
    PolicingSeams seams = defaultPolicingSeams();
    seams.removable = [&](platform::DeviceNumber d) { return d == device; }; // a loop device is no medium
    seams.policyWord = [&] { return word; };

    ASSERT_TRUE(zxp::testing::udisksMount(*node, error)) << error;
    word = 2;
    MediaPolice(seams).police(platform::mountTable());
    const auto readOnly = mountOf(*node);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(platform::blockDeviceReadOnly(device), std::optional<bool>(true));
    std::ifstream mounts("/proc/self/mounts");
    const std::string table = zxp::testing::readRest(mounts);
    EXPECT_NE(table.find(*node + " " + readOnly->mountPoint + " ext4 ro,"), std::string::npos) << table;
    EXPECT_EQ(std::system(("touch '" + readOnly->mountPoint + "/x' 2>/dev/null").c_str()) == 0, false);

    word = 1;
    MediaPolice(seams).police(platform::mountTable());
    EXPECT_FALSE(mountOf(*node)) << "the blocked medium is still mounted";
    // udisks follows: nothing is left mounted in its view of the device either.
    std::string info;
    for (int i = 0; i < 50; ++i) {
        info = zxp::testing::udisksctl("info -b " + *node);
        if (info.find("MountPoints:") != std::string::npos && info.find(readOnly->mountPoint) == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(info.find("MountPoints:"), std::string::npos) << info;
    EXPECT_EQ(info.find(readOnly->mountPoint), std::string::npos) << info;

    ASSERT_TRUE(platform::setBlockDeviceReadOnly(device, false));
    EXPECT_TRUE(zxp::testing::udisksLoopDelete(*node));
}

} // namespace
} // namespace zxp::folderfilter
