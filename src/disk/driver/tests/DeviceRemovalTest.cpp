/*
 * Checks how disks leave the driver, from the plain table operations up to a device that
 * disappears while it is in use. The driver is loaded through DriverEntry and keeps one global
 * context, whose table of disks the tests inspect. DeviceNotifications polls in the background for
 * a missing device or a changed mount table, so the tests wait for its effects with a time-limited
 * check. Teardown has an order: the notifications stop first, then the driver unloads, then the
 * disks go.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "devices/kernel/Io.h"
#include "disk/driver/AttachedDisk.h"
#include "disk/driver/DeviceNotifications.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverParameters.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"

namespace zxp::fde {
namespace {

using namespace kernel;
using devicelink::testing::eventually;

class DeviceRemoval : public ::testing::Test
{
protected:
    DeviceRemoval()
    {
        m_host.parameters = &m_parameters;
        m_host.powerSupplyRoot.clear();
    }
    // Unloads while the host and its parameter store still exist. Tests that unload on their own
    // reach this a second time.
    ~DeviceRemoval() override { ZxpFdeUnload(); }

    // Returns the slots in table order, so comparing the result also checks how entries moved. The
    // context exists only after a successful DriverEntry.
    std::vector<ZxpFdeDisk*> table()
    {
        CZXPFDE_Driver& context = *ZxpFdeContext();
        std::vector<ZxpFdeDisk*> disks;
        for (std::size_t i = 0; i < context.diskCount.load(); ++i)
            disks.push_back(context.disks[i].load());
        return disks;
    }

    // Declared before the host, which holds a pointer to it, and so destroyed after it.
    MemoryParameterStore m_parameters;
    DriverHost m_host;
};

TEST_F(DeviceRemoval, ADiskLeavesTheTableAndTheLaterOnesMoveDown)
{
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    CZXPFDE_Driver& context = *ZxpFdeContext();
    ZxpFdeDisk a, b, c, never;
    for (ZxpFdeDisk* disk : {&a, &b, &c})
        ASSERT_NE(RegisterDiskObject(context, *disk, nullptr, nullptr), nullptr);
    // Removing the middle disk moves c from slot 2 to slot 1, and the slot left over at the end
    // must be null.
    EXPECT_TRUE(RemoveDiskObject(context, b));
    EXPECT_EQ(table(), (std::vector<ZxpFdeDisk*>{&a, &c}));
    EXPECT_EQ(context.disks[2].load(), nullptr);
    EXPECT_FALSE(RemoveDiskObject(context, b));
    EXPECT_FALSE(RemoveDiskObject(context, never));
    EXPECT_TRUE(RemoveDiskObject(context, c));
    EXPECT_TRUE(RemoveDiskObject(context, a));
    EXPECT_TRUE(table().empty());
    // A slot freed is taken again by the next disk.
    ASSERT_NE(RegisterDiskObject(context, never, nullptr, nullptr), nullptr);
    EXPECT_EQ(table(), std::vector<ZxpFdeDisk*>{&never});
    // The disks are locals and die before the fixture's destructor runs, so the driver has to let
    // go of them here.
    ZxpFdeUnload(); // while the disks it holds still live
}

TEST_F(DeviceRemoval, ADeviceThatGoesAwayTakesItsDiskOutAndLaterRequestsFail)
{
    ASSERT_EQ(DriverEntry(m_host), STATUS_SUCCESS);
    const std::filesystem::path image = ::testing::TempDir() + "zxp_removal_" + std::to_string(::getpid()) + ".img";
    // The comma expression first creates the file through a temporary stream, then grows it to 4
    // MiB.
    std::filesystem::resize_file((std::ofstream(image), image), 4u << 20);
    AttachOptions options;
    options.image = image;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto disk = AttachedDisk::attach(options, status);
    ASSERT_TRUE(disk);
    ASSERT_EQ(table().size(), 1u);

    // Atomic because the polling thread reads it through diskPresent while the test changes it.
    std::atomic<bool> present{true};
    DeviceNotificationOptions watch;
    watch.pollMilliseconds = 5;
    watch.diskPresent = [&] { return present.load(); };
    auto notifications = DeviceNotifications::start(*ZxpFdeContext(), disk.get(), watch);
    ASSERT_TRUE(notifications);

    std::vector<std::uint8_t> data(4096);
    // The same read is issued before and after the removal. Waiting for completion keeps the MDL
    // and the request valid on this frame.
    const auto read = [&] {
        Mdl mdl{data.data(), static_cast<std::uint32_t>(data.size())};
        IoRequest request;
        request.major = IrpMajor::Read;
        request.length = static_cast<std::uint32_t>(data.size());
        request.mdl = &mdl;
        return IoCallDriverAndWait(disk->filter(), request);
    };
    EXPECT_EQ(read(), STATUS_SUCCESS);
    EXPECT_FALSE(disk->removed());

    present = false;
    ASSERT_TRUE(eventually([&] { return disk->removed(); }));
    EXPECT_TRUE(table().empty());
    EXPECT_TRUE(disk->filter().surpriseRemoved());
    EXPECT_EQ(disk->filter().pnpState(), kPnpRemoved);
    // The previous state shows the order taken: surprise removal first, then the final removal.
    EXPECT_EQ(disk->filter().previousPnpState(), kPnpSurpriseRemoved);
    EXPECT_TRUE(disk->disk().removing.load());
    EXPECT_FALSE(disk->disk().keyObject);
    EXPECT_EQ(read(), STATUS_NO_SUCH_DEVICE);
    disk->remove(); // a second removal changes nothing
    EXPECT_EQ(disk->filter().pnpState(), kPnpRemoved);

    // The watcher holds the disk and the callback, so it goes first; the disk is released after
    // the driver has let go of it, and the image file last.
    notifications.reset();
    ZxpFdeUnload();
    disk.reset();
    std::filesystem::remove(image);
}

// The mount table changes in a private mount namespace of a child, so no one else's table moves.
int volumesFollowMounts(const std::string& folder)
{
    MemoryParameterStore parameters;
    DriverHost host;
    host.parameters = &parameters;
    host.powerSupplyRoot.clear();
    if (DriverEntry(host) != STATUS_SUCCESS)
        return 2;
    DeviceNotificationOptions options;
    options.pollMilliseconds = 5;
    auto notifications = DeviceNotifications::start(*ZxpFdeContext(), nullptr, options);
    if (!notifications)
        return 3;
    if (::mount("zxpvolume", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 5;
    // The mount must be noticed before the unmount follows, otherwise both could fall between two
    // polls and look like no change.
    const bool seen = eventually([&] { return notifications->volumeChanges() >= 1; });
    ::umount(folder.c_str());
    const bool seenAgain = eventually([&] { return notifications->volumeChanges() >= 2; });
    notifications.reset();
    ZxpFdeUnload();
    return seen && seenAgain ? 0 : 4;
}

TEST(DeviceNotificationsTest, AMountComingOrGoingRefreshesTheVolumes)
{
    ZXP_REQUIRE(zxp::testing::Capability::PrivateMounts);
    const std::filesystem::path folder = ::testing::TempDir() + "zxp_volume_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const int status = zxp::testing::runWithPrivateMounts([&] { return volumesFollowMounts(folder.string()); });
    // The mount was private to the child, so here the folder is an empty directory and can be
    // removed. This comes before the check so that a failure leaves nothing behind.
    std::filesystem::remove(folder);
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::fde
