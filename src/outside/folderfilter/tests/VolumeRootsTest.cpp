// The filter reaches a drive's block through the root it held since the drive was mounted, also
// when something (a decrypted view) is mounted over the drive later. As root, on a loop-mounted
// ext4 image in a private mount namespace, with a tmpfs standing in for the view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

#include "outside/folderfilter/DriveBlockStore.h"
#include "outside/folderfilter/VolumeRoots.h"
#include "testing/PrivateMounts.h"

namespace zxp::folderfilter {
namespace {

namespace fs = std::filesystem;

// 0, or 10 + the step that failed.
int blockThroughTheHeldRoot(const fs::path& work)
{
    const fs::path image = work / "stick.img", drive = work / "stick";
    fs::create_directories(drive);
    if (std::system(("mkfs.ext4 -q -F " + image.string() + " 4M >/dev/null 2>&1").c_str()) != 0 ||
        std::system(("mount -o loop " + image.string() + " " + drive.string() + " 2>/dev/null").c_str()) != 0)
        return zxp::testing::kChildSkipped;
    VolumeRoots roots;
    roots.update(platform::mountTable(), [](platform::DeviceNumber) { return true; });
    const VolumeRoots::Held held = roots.rootOf(drive);
    if (!held)
        return 11;
    DriveBlock block{};
    block[0] = 2;
    block[100] = 0x5A;
    if (writeDriveBlock(VolumeRoots::storedPath(held, drive), block) != 0)
        return 12;

    if (::mount("view", drive.c_str(), "tmpfs", 0, "size=64k") != 0)
        return 13;
    DriveBlock read{};
    if (readDriveBlock(drive, read) != BlockRead::Absent)
        return 14; // the path shows what is mounted over the drive
    if (roots.rootOf(drive) != held)
        return 15; // still the same volume
    if (readDriveBlock(VolumeRoots::storedPath(roots.rootOf(drive), drive), read) != BlockRead::Present ||
        read != block)
        return 16;
    // Started only now, the service cannot reach under the mount: it says so instead of guessing.
    VolumeRoots late;
    if (late.rootOf(drive) != nullptr)
        return 17;

    ::umount2(drive.c_str(), MNT_DETACH);
    ::umount2(drive.c_str(), MNT_DETACH);
    if (roots.rootOf(drive) != nullptr)
        return 18; // the drive went
    return 0;
}

TEST(VolumeRoots, TheBlockIsReachedUnderAMountOverTheDrive)
{
    const fs::path work = fs::temp_directory_path() / ("zxpvolroots." + std::to_string(::getpid()));
    fs::create_directories(work);
    const int status = zxp::testing::runWithPrivateMounts([&] { return blockThroughTheHeldRoot(work); });
    fs::remove_all(work);
    if (status == zxp::testing::kChildSkipped)
        GTEST_SKIP() << "needs root, a private mount namespace, mkfs.ext4 and a loop mount";
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::folderfilter
