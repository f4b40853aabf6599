// The real engine through the run on an ext4 file system in a loop image: after shredding, the
// image no longer holds the file's marker pattern anywhere (ext4 writes data in place). Needs
// root, loop devices and mkfs.ext4; skipped, naming what is missing, elsewhere.
#include "desktop/shredder/ShredWorker.h"
#include "testing/Capabilities.h"
#include "testing/PrivateMounts.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace zxp::shredder;

namespace {

constexpr char kMarker[] = "ZXP-SHRED-MARKER-7f3a9c";

// Counts the copies of the marker in the raw image, whatever file or free block they lie in. The
// image is read into memory whole, so a copy cannot be missed at a buffer edge. An image that
// cannot be opened would count as 0, so the 0 expected at the end means something only after the
// high count before shredding.
std::size_t markerCount(const fs::path& image)
{
    std::ifstream in(image, std::ios::binary);
    const std::string bytes = zxp::testing::readRest(in);
    std::size_t n = 0;
    for (auto at = bytes.find(kMarker); at != std::string::npos; at = bytes.find(kMarker, at + 1))
        ++n;
    return n;
}

// Runs a program and waits for it, giving its exit status, or -1 when it could not be started or
// was ended by a signal. posix_spawn does not search PATH, so the first argument must be a full
// path.
int runTool(std::vector<std::string> args)
{
    // These pointers borrow from args, which is taken by value so that its characters are writable
    // and live until the child has been started. The list must end in a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loop device over the image for the test's lifetime.
struct LoopDevice
{
    int fd = -1;
    std::string path;
    ~LoopDevice()
    {
        if (fd >= 0) {
            (void)::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
    // Binds the image to a free loop device. On failure it returns false, puts the reason in why
    // and leaves fd at -1.
    bool attach(const fs::path& image, std::string* why)
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            *why = "/dev/loop-control";
            return false;
        }
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        ::close(control);
        if (n < 0) {
            *why = "a free loop device";
            return false;
        }
        path = "/dev/loop" + std::to_string(n);
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        // The free number is not reserved, so another process may bind the device first;
        // LOOP_SET_FD then fails and attach reports it. Once bound, the kernel holds its own
        // reference to the image, so the backing descriptor can be closed.
        const bool ok = fd >= 0 && backing >= 0 && ::ioctl(fd, LOOP_SET_FD, backing) == 0;
        if (backing >= 0)
            ::close(backing);
        if (!ok) {
            *why = path + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            // Keeps the destructor from closing the descriptor twice or clearing a device that was
            // not bound here.
            fd = -1;
        }
        return ok;
    }
};

} // namespace

TEST(ShredOnDisk, TheOldDataBlocksNoLongerHoldTheMarker)
{
    using zxp::testing::Capability;
    ZXP_REQUIRE(Capability::LoopDevices, Capability::PrivateMounts, Capability::Ext4Mount);
    if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0 && ::access("/sbin/mkfs.ext4", X_OK) != 0)
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
    const fs::path root = fs::temp_directory_path() / ("zxp-shred-loop-" + std::to_string(::getpid()));
    fs::create_directories(root / "mnt");
    // Declared before the loop device and so destroyed after it: the image is detached first, then
    // the folder is deleted. The error code keeps remove_all from throwing out of a destructor.
    struct Cleanup
    {
        fs::path root;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    const fs::path image = root / "disk.img";
    {
        std::ofstream(image, std::ios::binary).close();
        // resize_file needs an existing file, hence the empty one made first. The 16 MiB it adds
        // read as zeros, so no marker is there to begin with.
        fs::resize_file(image, 16u << 20);
    }
    const char* mkfs = ::access("/usr/sbin/mkfs.ext4", X_OK) == 0 ? "/usr/sbin/mkfs.ext4" : "/sbin/mkfs.ext4";
    // -F lets mkfs.ext4 work on a regular file instead of a block device.
    ASSERT_EQ(runTool({mkfs, "-q", "-F", image.string()}), 0);

    LoopDevice loop;
    std::string why;
    ASSERT_TRUE(loop.attach(image, &why)) << "no loop device could be set up: " << why;
    // A mount namespace of the test's own: nothing it mounts is seen or left outside.
    const std::string noNamespace = zxp::testing::enterPrivateMountNamespace();
    ASSERT_EQ(noNamespace, "");
    const fs::path mnt = root / "mnt";
    ASSERT_EQ(::mount(loop.path.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0)
        << "cannot mount ext4 from " << loop.path << ": " << std::strerror(errno);
    bool mounted = true;

    const fs::path secret = mnt / "secret.bin";
    {
        std::string data;
        // The marker is 23 bytes long, so the loop stops after 11398 copies, at 262154 bytes, just
        // over 256 KiB.
        while (data.size() < (256u << 10))
            data += kMarker;
        const int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    ::sync();
    // Far below the 11398 copies written, because a copy split between blocks that are not
    // adjacent in the image would not be found.
    ASSERT_GT(markerCount(image), 1000u) << "the pattern reached the image";

    // The predicate tells the engine which folders count as encrypted and must be kept; here none
    // does.
    auto engine = makeEngineBackend([](const fs::path&) { return false; });
    const ShredRun run = runShred({secret}, 4, *engine);
    EXPECT_EQ(run.failures, 0u);
    EXPECT_FALSE(fs::exists(secret));
    // A plain unmount fails while a file on the file system is still open, so success also shows
    // that the run left nothing open. It writes out pending changes too, which the count below
    // depends on.
    if (mounted && ::umount2(mnt.c_str(), 0) == 0)
        mounted = false;
    ::sync();
    EXPECT_FALSE(mounted);
    EXPECT_EQ(markerCount(image), 0u);
    // The checks above do not end the test, so a mount that is still busy is at least detached
    // here before the loop device is released.
    if (mounted)
        (void)::umount2(mnt.c_str(), MNT_DETACH);
}
