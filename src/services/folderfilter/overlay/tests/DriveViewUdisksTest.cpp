// The decrypted view of a drive that udisks mounted, against the real udisks on a private system
// bus: the desktop's unmount of the drive hits the view on top first; the daemon carries it
// through to the drive, or brings the view back when the drive cannot go.
#include "media/reader/store/tests/ZxpEncDrive.h"
#include "platform/SecureBuffer.h"
#include "platform/sys/BlockDevices.h"
#include "services/folderfilter/overlay/OverlayDaemon.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "testing/udisks/PrivateUdisks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace zxp::folderfilter::overlay {
namespace {

namespace fs = std::filesystem;

// udisks holds a file system's unmount until its mount point is gone from it, for 20 s at most: the
// unmount the daemon carries through to the drive waits for the desktop's to end. The bound leaves
// room for a machine that boots QEMU guests beside this test.
bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 4000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

bool mountedAt(const std::string& node, const fs::path& mountPoint)
{
    for (const platform::MountEntry& m : platform::mountTable())
        if (m.source == node && fs::path(m.mountPoint) == mountPoint)
            return true;
    return false;
}

class UdisksDrive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The FUSE probe forks; asked before the private udisks starts its threads, its child cannot
        // inherit a lock that one of them held.
        ZXP_REQUIRE(zxp::testing::Capability::Fuse);
        if (const std::string missing = zxp::testing::startPrivateUdisks(); !missing.empty())
            GTEST_SKIP() << missing;
        const fs::path image = zxp::testing::privateUdisksFolder() /
                               (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
        std::ofstream(image, std::ios::binary).write(std::string(16 << 20, '\0').data(), 16 << 20);
        ASSERT_EQ(std::system(("mkfs.ext4 -q -E root_owner=0:0 -L STICK " + image.string()).c_str()), 0);
        std::string error;
        const auto loop = zxp::testing::udisksLoopSetup(image, error);
        ASSERT_TRUE(loop) << error;
        node = *loop;
        mountPoint = mount();
        ASSERT_FALSE(mountPoint.empty());
    }
    void TearDown() override
    {
        if (node.empty())
            return;
        if (mountedAt(node, mountPoint))
            (void)zxp::testing::udisksctl("unmount -b " + node);
        (void)zxp::testing::udisksLoopDelete(node);
    }

    // What the desktop does when the stick arrives.
    fs::path mount()
    {
        std::string error;
        const auto point = zxp::testing::udisksMount(node, error);
        EXPECT_TRUE(point) << "udisksctl mount: " << error;
        return point.value_or(fs::path());
    }

    DriveSources sources()
    {
        DriveSources s;
        // The volume map as the service keeps it: the drive has its letter while it is mounted.
        s.volumes = [this] {
            return mountedAt(node, mountPoint) ? std::vector<platform::MountedVolume>{{'D', 64, true, mountPoint}}
                                               : std::vector<platform::MountedVolume>{};
        };
        s.tokenKey = [](char, SecureBuffer& keyAndIv) -> std::uint32_t {
            keyAndIv = SecureBuffer(48);
            std::memcpy(keyAndIv.data(), roam::testing::kDriveDataKey, 32);
            std::memset(keyAndIv.data() + 32, 0xF0, 16);
            return 0;
        };
        return s;
    }

    std::string node;
    fs::path mountPoint;
};

TEST_F(UdisksDrive, TheDesktopsUnmountTakesTheViewAndTheDriveAndNothingIsLost)
{
    OverlayDaemon daemon(tokenKeys(), sources());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitFor([&] { return daemon.servesDrive(mountPoint.string()); })) << "arrival";
    std::ofstream(mountPoint / "secret.txt") << "kept";

    int status = -1;
    const std::string out = zxp::testing::udisksctl("unmount -b " + node, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(waitFor([&] { return !mountedAt(node, mountPoint); })) << "the drive itself stayed mounted";
    EXPECT_TRUE(waitFor([&] { return !daemon.servesDrive(mountPoint.string()); }));

    // The stick comes again: shown decrypted again, with what was written before.
    ASSERT_EQ(mount(), mountPoint); // the daemon's thread reads mountPoint meanwhile
    ASSERT_TRUE(waitFor([&] { return daemon.servesDrive(mountPoint.string()); })) << "arrival again";
    std::ifstream in(mountPoint / "secret.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "kept");
    daemon.stop();
    EXPECT_TRUE(fs::exists(mountPoint / "zxpenc" / "secret.txt.zxpext"));
}

TEST_F(UdisksDrive, ADriveThatCannotGoGetsItsViewBack)
{
    // Something holds the drive itself (not the view): a shell whose folder is on it, say.
    const int busy = ::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    OverlayDaemon daemon(tokenKeys(), sources());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitFor([&] { return daemon.servesDrive(mountPoint.string()); }));

    (void)zxp::testing::udisksctl("unmount -b " + node);
    EXPECT_TRUE(mountedAt(node, mountPoint));
    // The view went with the desktop's unmount and comes back over the drive that stayed.
    EXPECT_TRUE(waitFor([&] {
        std::ifstream probe("/proc/self/mountinfo");
        const std::string table = zxp::testing::readRest(probe);
        return daemon.servesDrive(mountPoint.string()) && table.find("fuse.zxpdrive") != std::string::npos;
    }));
    daemon.stop();
    ::close(busy);
}

} // namespace
} // namespace zxp::folderfilter::overlay
