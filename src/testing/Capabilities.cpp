/*
 * Finds out what the machine can do by running small experiments and remembers each answer for the
 * life of the process. missing() is the way in: it looks in its table and, when a slot is still
 * unset, goes through probe() to the function for that capability. Answers are strings throughout,
 * empty for yes and otherwise the reason for no. Some probes build on others and ask missing()
 * from inside a running probe, so its lock must allow the same thread in again. Work that would
 * change the test process itself, such as entering a mount namespace or lowering the OOM score, is
 * done in a forked child.
 */
#include "testing/Capabilities.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/PrivateMounts.h"
#include "testing/ReadRest.h"

namespace zxp::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A shell command's exit status and its output (standard error included).
int shell(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[512];
    // Reads to end of file before pclose(), so a command that prints more than the pipe holds is
    // not stuck or cut off.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        // Trimming the end turns a printed "/dev/loop3\n" into a node name that can go straight
        // into the next command.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        *output = text;
    }
    // A command ended by a signal has no exit status and gives -1, as a failed popen() does, so
    // callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks the shell to look the name up. The sbin folders are appended because an ordinary user's
// PATH often lacks them, while losetup or mkfs.vfat may live there.
bool haveProgram(const char* name)
{
    return shell(std::string("PATH=\"$PATH:/usr/sbin:/sbin\" command -v ") + name + " >/dev/null") == 0;
}

fs::path scratchFolder(const char* what)
{
    // mkdtemp() replaces the XXXXXX inside this string, so afterwards it holds the name of the new
    // folder. An empty path means that no folder was made; on success the caller has to remove it.
    std::string pattern = (fs::temp_directory_path() / (std::string("zxp-probe-") + what + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

// Runs `probe` in a forked child (whose standard error is kept) and returns what it answers: empty
// when the machine can, else why not.
std::string inChild(const std::function<std::string()>& probe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("no pipe for the probe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("the probe could not fork: ") + std::strerror(errno);
    }
    // The child sends its answer and whatever it prints on standard error through the same pipe,
    // and its exit status says which way the answer went. It leaves by _exit() so that the
    // parent's exit handlers and buffered output are not run a second time.
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        const std::string answer = probe();
        if (!answer.empty())
            (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(answer.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    // Ends when the last write end is closed, which is why the parent closes its own copy first. A
    // read interrupted by a signal is tried again.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Status 0 alone means yes, so warnings left on standard error by a successful probe are
    // dropped.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // A child that died without a word still needs a reason, since an empty string would read as
    // success. The number is the raw wait status: a child killed by signal 9 shows 9.
    if (text.empty())
        text = "the probe ended with status " + std::to_string(status);
    return text;
}

// The probe's own file system: one file, /probe, holding kProbeText.
constexpr char kProbeText[] = "zxp probe\n";

// Answers for the two paths that exist, the root folder and /probe, and refuses others with
// -ENOENT; FUSE handlers report errors as negative errno values.
int probeGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/probe") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        // The terminating zero is not part of the file, so the size is 10 bytes. The kernel relies
        // on this size when it reads, and a 0 here would make the file look empty.
        st->st_size = sizeof kProbeText - 1;
        return 0;
    }
    return -ENOENT;
}

int probeOpen(const char* path, fuse_file_info*)
{
    return std::strcmp(path, "/probe") == 0 ? 0 : -ENOENT;
}

int probeRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    const auto length = static_cast<off_t>(sizeof kProbeText - 1);
    // Reading at or past the end gives 0, end of file. It also keeps length - offset positive for
    // the unsigned conversion below: offset 4 leaves 6 bytes, so a request for 512 copies 6.
    if (offset >= length)
        return 0;
    const std::size_t n = std::min(size, static_cast<std::size_t>(length - offset));
    std::memcpy(buffer, kProbeText + offset, n);
    return static_cast<int>(n);
}

// Gives an empty string when the file cannot be opened, which callers treat like a file without
// the text they look for.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return in ? zxp::testing::readRest(in) : std::string();
}

// A forked child serves the small file system while this process reads /probe through the kernel,
// so mounting, serving and unmounting are all exercised. The two must be separate processes,
// because the reader waits in the kernel until the server answers.
std::string probeFuse()
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    // Root can mount directly; an ordinary user needs the fusermount3 helper to do it.
    if (::geteuid() != 0 && !haveProgram("fusermount3"))
        return "fusermount3 (fuse3) is not installed";
    const fs::path point = scratchFolder("fuse");
    if (point.empty())
        return "no folder to mount on";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe for the probe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        fuse_operations ops{};
        ops.getattr = probeGetattr;
        ops.open = probeOpen;
        ops.read = probeRead;
        char name[] = "zxp-probe";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        fuse* served = fuse_new(&args, &ops, sizeof ops, nullptr);
        // Leaving at once lets the parent's waitpid() notice the failure instead of polling for
        // the full 20 seconds. What was printed on standard error is waiting in the pipe.
        if (served == nullptr || fuse_mount(served, point.c_str()) != 0)
            ::_exit(3);
        // Serves requests until the parent unmounts the folder.
        fuse_loop(served);
        fuse_unmount(served);
        fuse_destroy(served);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    if (pid < 0) {
        answer = std::string("the probe could not fork: ") + std::strerror(errno);
    } else {
        const auto end = Clock::now() + std::chrono::seconds(20);
        bool served = false;
        int status = 0;
        while (!served && Clock::now() < end) {
            // Before the mount is in place the folder is empty and the read gives an empty string,
            // so comparing the whole text tells the two states apart.
            served = readFile(point / "probe") == kProbeText;
            if (!served && ::waitpid(pid, &status, WNOHANG) == pid)
                break;
            if (!served)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!served)
            answer = "a FUSE file system of the probe's own did not mount";
        // Unmounting ends the probe's loop; a probe that does not end is killed.
        if (::geteuid() == 0)
            (void)::umount2(point.c_str(), MNT_DETACH);
        else
            shell("fusermount3 -u -z '" + point.string() + "'");
        // Allows the server 10 seconds to leave its loop. If the polling loop above already
        // collected the child, waitpid() returns -1 rather than 0 and this loop is skipped.
        const auto reapBy = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() >= reapBy) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string said;
    char buffer[512];
    ssize_t n = 0;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // The pipe is non-blocking by now, so this takes what has been written and stops, even if some
    // process still holds the write end open.
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::error_code ec;
    // Plain remove() deletes only an empty folder, so it cannot reach into a file system that is
    // still mounted there.
    fs::remove(point, ec);
    return answer.empty() || said.empty() ? answer : answer + ": " + said;
}

// Attaches a scratch image with losetup and detaches it again.
std::string probeLoopDevices()
{
    if (::geteuid() != 0)
        return "root, to attach loop devices";
    if (!haveProgram("losetup"))
        return "losetup (util-linux) is not installed";
    const fs::path folder = scratchFolder("loop");
    if (folder.empty())
        return "no folder for the image";
    const fs::path image = folder / "image";
    // The image is 1 MiB of zeros; the probe needs something to attach, not a file system.
    std::ofstream(image, std::ios::binary).write(std::string(1 << 20, '\0').data(), 1 << 20);
    std::string node;
    std::string answer;
    // The output includes standard error, so besides the exit status the text must start with
    // /dev/loop before it is used as a node.
    if (shell("PATH=\"$PATH:/usr/sbin:/sbin\" losetup --find --show '" + image.string() + "'", &node) != 0 ||
        node.rfind("/dev/loop", 0) != 0)
        answer = "no loop device could be attached: " + node;
    else
        shell("PATH=\"$PATH:/usr/sbin:/sbin\" losetup -d '" + node + "'");
    std::error_code ec;
    fs::remove_all(folder, ec);
    return answer;
}

std::string probePrivateMounts()
{
    if (::geteuid() != 0)
        return "root, for a mount namespace of the test's own";
    const fs::path folder = scratchFolder("mounts");
    if (folder.empty())
        return "no folder to mount on";
    // The namespace and the tmpfs belong to the child and vanish when it exits, so nothing has to
    // be unmounted here and the folder is empty again for the parent to remove.
    const std::string answer = inChild([&]() -> std::string {
        if (std::string why = enterPrivateMountNamespace(); !why.empty())
            return why;
        if (::mount("zxpprobe", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("a tmpfs cannot be mounted in it: ") + std::strerror(errno);
        return {};
    });
    std::error_code ec;
    fs::remove(folder, ec);
    return answer;
}

// Lines in /proc/filesystems hold an optional "nodev", a tab and the name. Matching the tab and
// the newline as well compares whole names: "fat" is not found in a line for vfat.
bool kernelKnows(const std::string& type)
{
    const std::string table = readFile("/proc/filesystems");
    return table.find("\t" + type + "\n") != std::string::npos;
}

// Asks for the two capabilities such a mount depends on first, so the skip message names the more
// basic obstacle. These calls re-enter missing() while its lock is held.
std::string probeKernelMount(const std::string& type)
{
    if (std::string why = missing(Capability::PrivateMounts); !why.empty())
        return why;
    if (std::string why = missing(Capability::LoopDevices); !why.empty())
        return why;
    // A file system built as a module is loaded on its first mount; ask for it the same way.
    if (!kernelKnows(type))
        shell("PATH=\"$PATH:/usr/sbin:/sbin\" modprobe -q " + type);
    // The listing decides, not modprobe's exit status, so the file system is looked up again after
    // the attempt to load it.
    if (!kernelKnows(type))
        return "the kernel here has no " + type + " file system (not in /proc/filesystems, no module loads)";
    return {};
}

// Starts a private session bus and runs one command on it. The single quotes keep the outer shell
// from expanding the address, so the test sees the variable set for the new session and not one
// inherited from the caller.
std::string probeBusDaemon()
{
    if (!haveProgram("dbus-daemon") || !haveProgram("dbus-run-session"))
        return "dbus-daemon and dbus-run-session (dbus-daemon, dbus-bin) are not installed";
    std::string output;
    if (shell("timeout 30 dbus-run-session -- sh -c 'test -n \"$DBUS_SESSION_BUS_ADDRESS\"'", &output) != 0)
        return "dbus-daemon could not start a bus: " + output;
    return {};
}

// A port on the loopback interface where nothing listens.
int closedPort()
{
    // Binding with port 0 lets the kernel pick a free port, and getsockname() tells which. The
    // socket never listens, so a connection to that port is refused. Port 9 is the fallback when
    // any step fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 9;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::string probeGvfs()
{
    if (std::string why = missing(Capability::BusDaemon); !why.empty())
        return why;
    if (!haveProgram("gio") || ::access("/usr/libexec/gvfsd-dav", X_OK) != 0)
        return "gio and gvfsd-dav (libglib2.0-bin, gvfs-backends) are not installed";
    // A mount gvfs can serve tries to connect, and finds nobody; one it cannot serve is refused.
    std::string output;
    // The exit status is ignored because no server is there and the mount fails either way; only
    // the wording of the failure shows whether gvfs got as far as connecting.
    shell("timeout 60 dbus-run-session -- gio mount dav://127.0.0.1:" + std::to_string(closedPort()) + "/", &output);
    if (output.find("Connection refused") != std::string::npos || output.find("Could not connect") != std::string::npos)
        return {};
    return "gvfs does not mount a WebDAV share here: " + output;
}

// Runs a command under a virtual X server and succeeds when DISPLAY is set there. The inner quotes
// leave $DISPLAY to the shell that xvfb-run starts, so a display of the caller's does not count.
std::string probeXServer()
{
    if (!haveProgram("xvfb-run") || !haveProgram("timeout"))
        return "xvfb-run (xvfb) is not installed";
    std::string output;
    if (shell("timeout 60 xvfb-run -a -s '-nolisten tcp' sh -c 'test -n \"$DISPLAY\"' </dev/null", &output) != 0)
        return "xvfb-run could not start an X server: " + output;
    return {};
}

std::string probeDeviceNodes()
{
    const fs::path folder = scratchFolder("node");
    if (folder.empty())
        return "no folder for the node";
    // A major number left for local use: the node is only made, never opened.
    const bool made = ::mknod((folder / "node").c_str(), S_IFBLK | 0600, makedev(242, 0)) == 0;
    // The reason is built before the clean-up, which could overwrite errno.
    const std::string why = made ? std::string() : std::string("mknod: ") + std::strerror(errno);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return why;
}

// A vfat image of the probe's own, with a volume id no other device has, on a loop device: udev's
// link for that id appears, or udev is not running its rules here.
std::string probeUdevVolumeIds()
{
    if (std::string why = missing(Capability::LoopDevices); !why.empty())
        return why;
    if (!haveProgram("mkfs.vfat") || !haveProgram("udevadm"))
        return "mkfs.vfat and udevadm (dosfstools, udev) are not installed";
    const fs::path folder = scratchFolder("udev");
    if (folder.empty())
        return "no folder for the image";
    char id[9];
    // Mixes the process id with the clock so that concurrent or repeated probes are unlikely to
    // share an id. The zero padding guarantees the eight digits that the link below cuts in two.
    std::snprintf(id, sizeof id, "%08X",
                  (static_cast<unsigned>(::getpid()) * 2654435761u) ^
                      static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    // An id of 1A2B3C4D gives /dev/disk/by-uuid/1A2B-3C4D, the form udev uses for FAT volumes.
    const std::string link = std::string("/dev/disk/by-uuid/") + std::string(id, 4) + "-" + std::string(id + 4, 4);
    const std::string image = (folder / "image").string();
    std::string node;
    std::string answer;
    const std::string make =
        "PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.vfat -C -i " + std::string(id) + " '" + image + "' 2048";
    // On success answer still holds what mkfs.vfat printed; both branches that follow overwrite
    // it.
    if (shell(make, &answer) != 0)
        answer = "mkfs.vfat could not make the probe's image: " + answer;
    else if (shell("PATH=\"$PATH:/usr/sbin:/sbin\" losetup --find --show '" + image + "'", &node) != 0 ||
             node.rfind("/dev/loop", 0) != 0)
        answer = "no loop device could be attached: " + node;
    else {
        // settle gives up by itself after 20 seconds, before the outer limit of 30. Its failure
        // alone is no verdict: the link decides, and the hint is added only when the link is
        // absent.
        const bool settled = shell("timeout 30 udevadm settle -t 20") == 0;
        // Must be looked up before the detach below, since the link lasts only as long as the
        // device shows the volume.
        answer = fs::exists(link) ? std::string()
                                  : "udev did not publish the volume id of a loop device" +
                                        std::string(settled ? "" : " (udevadm settle did not finish)");
        shell("PATH=\"$PATH:/usr/sbin:/sbin\" losetup -d '" + node + "'");
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return answer;
}

// Lowering the score below zero needs CAP_SYS_RESOURCE, so it stands in for raising limits. A
// child tries it, which leaves the test process's own score as it was.
std::string probeSystemResources()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::write(fd, "-1", 2) == 2 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return "no child for the probe";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? std::string()
               : std::string("no capability to pass resource limits (an OOM score below zero is refused)");
}

// Sends each capability to its probe without remembering anything; callers go through missing()
// instead. With no default label, a compiler can warn when a new enumerator has no case.
std::string probe(Capability capability)
{
    switch (capability) {
    case Capability::Fuse:
        return probeFuse();
    case Capability::LoopDevices:
        return probeLoopDevices();
    case Capability::PrivateMounts:
        return probePrivateMounts();
    case Capability::Ext4Mount:
        return probeKernelMount("ext4");
    case Capability::VfatMount:
        return probeKernelMount("vfat");
    case Capability::Iso9660Mount:
        return probeKernelMount("iso9660");
    case Capability::BusDaemon:
        return probeBusDaemon();
    case Capability::Gvfs:
        return probeGvfs();
    case Capability::XServer:
        return probeXServer();
    case Capability::DeviceNodes:
        return probeDeviceNodes();
    case Capability::UdevVolumeIds:
        return probeUdevVolumeIds();
    case Capability::SystemResources:
        return probeSystemResources();
    case Capability::Root:
        return ::geteuid() == 0 ? std::string() : std::string("the test runs as an ordinary user");
    }
    return "an unknown capability";
}

} // namespace

std::string missing(Capability capability)
{
    // Recursive because a probe may ask for another capability: VfatMount asks for PrivateMounts
    // and LoopDevices on the same thread. Other threads wait until the whole probe is done.
    // Capabilities must not depend on each other in a circle, or the calls would never end.
    static std::recursive_mutex lock;
    // One slot per enumerator, 13 with Root at 12, so Root has to stay the last one. An unset slot
    // means not yet probed, while an empty string means the machine can.
    static std::optional<std::string> known[static_cast<int>(Capability::Root) + 1];
    const std::lock_guard<std::recursive_mutex> hold(lock);
    // The array never moves, so this reference stays good while a nested call fills other slots.
    std::optional<std::string>& answer = known[static_cast<int>(capability)];
    if (!answer)
        answer = probe(capability);
    return *answer;
}

// The texts are verb phrases because ZXP_REQUIRE puts them after "this machine cannot: ", as in
// "this machine cannot: mount ext4".
const char* capabilityName(Capability capability)
{
    switch (capability) {
    case Capability::Fuse:
        return "mount a FUSE file system";
    case Capability::LoopDevices:
        return "attach a loop device";
    case Capability::PrivateMounts:
        return "mount in a private mount namespace";
    case Capability::Ext4Mount:
        return "mount ext4";
    case Capability::VfatMount:
        return "mount vfat";
    case Capability::Iso9660Mount:
        return "mount iso9660";
    case Capability::BusDaemon:
        return "start a D-Bus daemon";
    case Capability::Gvfs:
        return "mount through gvfs";
    case Capability::XServer:
        return "start an X server";
    case Capability::DeviceNodes:
        return "make a device node";
    case Capability::UdevVolumeIds:
        return "have udev publish volume ids";
    case Capability::SystemResources:
        return "pass the resource limits";
    case Capability::Root:
        return "act as root";
    }
    return "?";
}

} // namespace zxp::testing
