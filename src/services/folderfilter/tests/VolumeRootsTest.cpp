// The filter reaches a drive's block also when a decrypted view is mounted over the drive, through
// the root the view's holder keeps, and holds nothing that would keep the drive from being
// unmounted. As root, on a loop-mounted ext4 image in a private mount namespace, with a tmpfs
// carrying a view's source standing in for the view.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "media/reader/store/tests/ZxpEncDrive.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/VolumeRoots.h"
#include "services/folderfilter/overlay/DriveView.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;

// 0, or 10 + the step that failed.
int blockUnderAView(const fs::path& work)
{
    const fs::path image = work / "stick.img", drive = work / "stick";
    fs::create_directories(drive);
    const std::string mountDrive = "mount -o loop " + image.string() + " " + drive.string() + " 2>/dev/null";
    if (std::system(("mkfs.ext4 -q -F " + image.string() + " 4M >/dev/null 2>&1").c_str()) != 0 ||
        std::system(mountDrive.c_str()) != 0)
        return 10;
    const auto all = [](platform::DeviceNumber) { return true; };
    VolumeRoots roots;
    roots.update(platform::mountTable(), all);
    VolumeRoots::Held held = roots.rootOf(drive);
    if (!held)
        return 11;
    DriveBlock block{};
    block[0] = 2;
    block[100] = 0x5A;
    if (writeDriveBlock(VolumeRoots::storedPath(held, drive), block) != 0)
        return 12;
    fs::create_directories(drive / "Plain");
    held.reset();
    // Between requests nothing keeps the medium busy: it can be unmounted (ejected).
    if (::umount2(drive.c_str(), 0) != 0)
        return 13;
    if (std::system(mountDrive.c_str()) != 0)
        return 14;
    roots.update(platform::mountTable(), all);

    // A drive view over the drive: its holder keeps the drive's root open and names it as the source.
    const int keep = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int plain = ::open((drive / "Plain").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (keep < 0 || plain < 0 ||
        ::mount(driveViewSource(::getpid(), keep).c_str(), drive.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 15;
    DriveBlock read{};
    if (readDriveBlock(drive, read) != BlockRead::Absent)
        return 16; // the path shows what is mounted over the drive
    if (readDriveBlock(VolumeRoots::storedPath(roots.rootOf(drive), drive), read) != BlockRead::Present ||
        read != block)
        return 17;
    // A source naming anything but the drive's root reaches nothing: a folder on the drive, or
    // no view at all.
    if (::mount(driveViewSource(::getpid(), plain).c_str(), drive.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 18;
    if (roots.rootOf(drive) != nullptr)
        return 19;
    ::umount2(drive.c_str(), MNT_DETACH);
    if (::mount("other", drive.c_str(), "tmpfs", 0, "size=64k") != 0 || roots.rootOf(drive) != nullptr)
        return 20;
    ::umount2(drive.c_str(), MNT_DETACH);
    // Started only now, the service never saw the drive's root: it says so instead of guessing.
    VolumeRoots late;
    if (late.rootOf(drive) != nullptr)
        return 21;

    ::umount2(drive.c_str(), MNT_DETACH);
    ::umount2(drive.c_str(), MNT_DETACH);
    if (roots.rootOf(drive) != nullptr)
        return 22; // the drive went
    return 0;
}

// The same under a real drive view, whose source the view itself writes; the drive can be
// unmounted once the view is gone.
int blockUnderARealView(const fs::path& work)
{
    const fs::path image = work / "real.img", drive = work / "real";
    fs::create_directories(drive);
    if (std::system(("mkfs.ext4 -q -F " + image.string() + " 4M >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mount -o loop " + image.string() + " " + drive.string() + " 2>/dev/null").c_str()) != 0)
        return 10;
    VolumeRoots roots;
    roots.update(platform::mountTable(), [](platform::DeviceNumber) { return true; });
    DriveBlock block{};
    block[0] = 2;
    block[7] = 0x42;
    if (writeDriveBlock(drive, block) != 0)
        return 11;
    const std::array<std::uint8_t, 16> iv{};
    int error = 0;
    auto view = overlay::DriveView::mount(drive, std::span<const std::uint8_t, 32>(roam::testing::kDriveDataKey, 32),
                                          iv, error);
    if (!view)
        return 12;
    DriveBlock read{};
    VolumeRoots::Held held = roots.rootOf(drive);
    if (!held || readDriveBlock(VolumeRoots::storedPath(held, drive), read) != BlockRead::Present || read != block)
        return 13;
    view.reset();
    if (::umount2(drive.c_str(), 0) == 0)
        return 14; // a request in progress holds the drive
    held.reset();
    if (::umount2(drive.c_str(), 0) != 0)
        return 15; // and nothing else does
    return 0;
}

TEST(VolumeRoots, TheBlockIsReachedUnderARealViewAndTheDriveCanGoAfterwards)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::PrivateMounts, Capability::LoopDevices, Capability::Ext4Mount, Capability::Fuse);
    const fs::path work = fs::temp_directory_path() / ("zxpvolroots-real." + std::to_string(::getpid()));
    fs::create_directories(work);
    const int status = zxp::testing::runWithPrivateMounts([&] { return blockUnderARealView(work); });
    fs::remove_all(work);
    EXPECT_EQ(status, 0);
}

TEST(VolumeRoots, TheBlockIsReachedUnderAMountOverTheDrive)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::PrivateMounts, Capability::LoopDevices, Capability::Ext4Mount);
    const fs::path work = fs::temp_directory_path() / ("zxpvolroots." + std::to_string(::getpid()));
    fs::create_directories(work);
    const int status = zxp::testing::runWithPrivateMounts([&] { return blockUnderAView(work); });
    fs::remove_all(work);
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::folderfilter
