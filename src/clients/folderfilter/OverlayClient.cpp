/*
 * Sends requests to the overlay daemon, each over a connection of its own, and starts the daemon
 * first when the caller allows it. A failed connection, start or call comes back as EHOSTUNREACH;
 * otherwise the daemon's own answer is passed through. The mount test looks for the folder in the
 * mount table before it asks the daemon, so an ordinary folder costs no request.
 */
#include "clients/folderfilter/OverlayClient.h"

#include "clients/folderfilter/OverlayProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "platform/Environment.h"
#include "platform/sys/BlockDevices.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

extern char** environ;

namespace zxp::folderfilter::overlay {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
// The type the kernel shows for the daemon's folder mounts (FUSE with the subtype it mounts with).
constexpr char kServedFolderType[] = "fuse.zxpfolder";
// A mount of a large folder answers within this; the daemon never waits on the caller.
constexpr int kRequestTimeoutMs = 60000;

bool startDaemon()
{
    const std::string program = (platform::placePath(platform::Place::InstallDir) / kOverlayProgram).string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // If the child's status cannot be collected, as when the host program ignores SIGCHLD, the
    // start counts as done and the polling in connect decides.
    return waited != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool connect(devicelink::DeviceHandle& handle, bool mayStart)
{
    handle.setTimeout(kRequestTimeoutMs);
    if (handle.open(overlaySocketPath()) || !mayStart)
        return handle.isOpen();
    static std::mutex starting;
    std::lock_guard lock(starting);
    // Another thread may have started the daemon while this one waited for the lock. The lock
    // covers this process only.
    if (handle.open(overlaySocketPath()))
        return true;
    if (!startDaemon())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    auto pause = std::chrono::milliseconds(5);
    while (!handle.open(overlaySocketPath())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 5, 10, 20, 40, 80, 160, then 200 ms, so a quick start is noticed early.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    return true;
}

} // namespace

int overlayRequest(std::uint32_t code, const std::string& first, const std::string& second, bool mayStart)
{
    devicelink::DeviceHandle handle;
    if (!connect(handle, mayStart))
        return EHOSTUNREACH;
    std::vector<std::uint8_t> payload(first.begin(), first.end());
    // An empty second path adds no zero byte, so one-path requests carry the bare path.
    if (!second.empty()) {
        payload.push_back(0);
        payload.insert(payload.end(), second.begin(), second.end());
    }
    devicelink::DeviceReply reply;
    if (!handle.call(code, payload, reply))
        return EHOSTUNREACH;
    return static_cast<int>(reply.error);
}

int overlayShredStored(const std::filesystem::path& file)
{
    return overlayRequest(OVERLAY_SHRED, file.string(), {}, false);
}

bool overlayServesMount(const std::filesystem::path& folder)
{
    struct stat st
    {};
    // lstat does not follow a link at the end of the path, so a link to a served folder is
    // refused; links in parent folders are resolved below.
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec)
        return false;
    // Every FUSE mount has a device number of its own, so the number finds the mount itself; the
    // type alone proves nothing (any user's FUSE file system may call itself so).
    for (const platform::MountEntry& m : platform::mountTable()) {
        if (m.major != major(st.st_dev) || m.minor != minor(st.st_dev))
            continue;
        if (m.fsType != kServedFolderType || m.root != "/" || m.mountPoint != real.string())
            continue;
        // The daemon may know the folder by the spelling given here, through a linked parent, so
        // that is tried after the resolved path.
        return overlayRequest(OVERLAY_SERVES, real.string(), {}, false) == 0 ||
               (folder != real && overlayRequest(OVERLAY_SERVES, folder.string(), {}, false) == 0);
    }
    return false;
}

} // namespace zxp::folderfilter::overlay
