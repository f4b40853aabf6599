/*
 * Checks the marking of hidden and system on a real FAT file system and in an ordinary temporary
 * folder. The test tries the ordinary folder first, then, where the machine can mount vfat, lets
 * marksOnFat format an image, mount it and mark a file and a folder on it. marksOnFat reports a
 * number, since its checks run in a child, and the test expects 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/file/FatAttributes.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"

namespace zxp::platform {
namespace {

namespace fs = std::filesystem;

std::uint32_t attributesOf(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint32_t attributes = 0xFFFFFFFF;
    if (fd >= 0) {
        (void)::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes);
        ::close(fd);
    }
    return attributes;
}

// On a FAT image of its own, mounted in a private mount namespace of a child. 10 + what failed.
int marksOnFat(const fs::path& work)
{
    const fs::path image = work / "fat.img", mnt = work / "mnt";
    fs::create_directories(mnt);
    std::ofstream(image, std::ios::binary).write(std::string(4 << 20, '\0').data(), 4 << 20);
    if (std::system(("mkfs.vfat " + image.string() + " >/dev/null 2>&1").c_str()) != 0)
        return 9;
    if (std::system(("mount -t vfat -o loop " + image.string() + " " + mnt.string()).c_str()) != 0)
        return 10;
    std::ofstream(mnt / "zxpdblk.dat") << "x";
    fs::create_directory(mnt / "zxpenc");
    const int root = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The first check that fails sets the result and skips the others, yet the close and unmount
    // below still run. The folder is also checked for ATTR_DIR: marking writes the whole set back,
    // so bits that were there before must survive it.
    int result = 0;
    if (!markHiddenSystemAt(root, "zxpdblk.dat") || !markHiddenSystemAt(root, "zxpenc"))
        result = 11;
    else if ((attributesOf(mnt / "zxpdblk.dat") & (ATTR_HIDDEN | ATTR_SYS)) != (ATTR_HIDDEN | ATTR_SYS))
        result = 12;
    else if ((attributesOf(mnt / "zxpenc") & (ATTR_HIDDEN | ATTR_SYS | ATTR_DIR)) !=
             (ATTR_HIDDEN | ATTR_SYS | ATTR_DIR))
        result = 13;
    else if (!markHiddenSystemAt(root, "zxpdblk.dat")) // a second time changes nothing
        result = 14;
    ::close(root);
    ::umount2(mnt.c_str(), MNT_DETACH);
    return result;
}

TEST(FatAttributes, HiddenAndSystemOnFatNothingElsewhere)
{
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path work = fs::temp_directory_path() / ("zxpfatattr." + std::to_string(::getpid()));
    fs::create_directories(work);
    std::ofstream(work / "plain") << "x";
    const int dir = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(markHiddenSystemAt(dir, "plain")) << "nothing to keep them in: nothing to do";
    // A name that does not exist fails at the open, before the file system's type is asked for, so
    // the answer is false here.
    EXPECT_FALSE(markHiddenSystemAt(dir, "missing"));
    ::close(dir);

    using zxp::testing::Capability;
    const std::string cannot = zxp::testing::missing(Capability::VfatMount);
    // Without the capability the mount is not tried and the status stays 0.
    const int status = cannot.empty() ? zxp::testing::runWithPrivateMounts([&] { return marksOnFat(work); }) : 0;
    // Removed ahead of the checks below, so that the folder goes whatever their outcome.
    fs::remove_all(work);
    ZXP_REQUIRE(Capability::VfatMount);
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace zxp::platform
