#define FUSE_USE_VERSION 31
#include "services/folderfilter/overlay/FusePlumbing.h"

#include "platform/sys/BlockDevices.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <fuse.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zxp::folderfilter::overlay {

using platform::UniqueFd;

namespace {
constexpr long kFuseMagic = 0x65735546;
}

std::string relativeOf(const char* path)
{
    std::string_view p(path);
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    return p.empty() ? std::string(".") : std::string(p);
}

int openBeneath(int rootFd, const std::string& relative, std::uint64_t flags, std::uint64_t mode)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int locate(int rootFd, const char* path, Where& w)
{
    const std::string relative = relativeOf(path);
    const std::size_t slash = relative.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
    w.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (w.leaf == "." || w.leaf.empty())
        return -EINVAL;
    w.parent = UniqueFd(openBeneath(rootFd, parent, O_PATH | O_DIRECTORY));
    return w.parent.valid() ? 0 : -errno;
}

bool preadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int readLinkInto(int parentFd, const std::string& leaf, char* buffer, std::size_t size)
{
    if (size == 0)
        return -EINVAL;
    const ssize_t n = ::readlinkat(parentFd, leaf.c_str(), buffer, size - 1);
    if (n < 0)
        return -errno;
    buffer[n] = '\0';
    return 0;
}

int syncFile(int fd, bool dataOnly)
{
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : -errno;
}

namespace {

// Detaches whatever FUSE mount of this user is at `at`: root unmounts it itself, anybody else through
// fusermount3, which unmounts only a FUSE mount its caller owns.
void detachMount(const std::filesystem::path& at)
{
    if (::geteuid() == 0) {
        (void)::umount2(at.c_str(), MNT_DETACH);
        return;
    }
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", at.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The device of the mount on top at `at`: the last one there in this process's mount table.
std::optional<std::pair<unsigned, unsigned>> topMountAt(const std::filesystem::path& at)
{
    std::optional<std::pair<unsigned, unsigned>> top;
    for (const platform::MountEntry& m : platform::mountTable()) {
        if (m.mountPoint == at.string())
            top = std::make_pair(m.major, m.minor);
    }
    return top;
}

// Destroying a session gives the calling thread a libfuse context, freed only when that thread
// ends or destroys the last session: done on the owner's long-lived thread, it would be lost once a
// serving thread destroys the last one. So it is done on a thread of its own.
void destroySession(fuse* session, bool mounted = true)
{
    std::thread([session, mounted] {
        if (mounted)
            fuse_unmount(session);
        fuse_destroy(session);
    }).join();
}

} // namespace

void clearDeadMount(const std::filesystem::path& at)
{
    struct stat st
    {};
    if (::stat(at.c_str(), &st) == 0 || errno != ENOTCONN)
        return;
    detachMount(at);
}

bool fuseMountedAt(const std::filesystem::path& at)
{
    struct statfs fsInfo
    {};
    if (::statfs(at.c_str(), &fsInfo) != 0 || fsInfo.f_type != kFuseMagic)
        return false;
    struct stat st
    {
    }, above{};
    return ::stat(at.c_str(), &st) == 0 && ::stat(at.parent_path().c_str(), &above) == 0 && st.st_dev != above.st_dev;
}

void configureServing(fuse_conn_info* conn, fuse_config* cfg)
{
    // The tree is the only way to its files, so a change of their times never means somebody else
    // changed their bytes: what the kernel keeps of a file is not dropped when it sees one.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    cfg->use_ino = 0;
    cfg->hard_remove = 1; // an unlinked open file is no hidden file in the stored folder
    cfg->nullpath_ok = 0;
    cfg->kernel_cache = 0;
    // Names and attributes change only through the tree (a change of key drops them all), so the
    // kernel keeps them a while instead of asking before every open; a missing name is always asked.
    cfg->entry_timeout = 10;
    cfg->attr_timeout = 10;
    cfg->negative_timeout = 0;
}

int FuseServer::start(const fuse_operations& ops, void* data, const std::filesystem::path& at,
                      const std::string& options)
{
    const char* argv[] = {"zxpfolderd", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    m_fuse = fuse_new(&args, &ops, sizeof ops, data);
    fuse_opt_free_args(&args);
    if (m_fuse == nullptr)
        return EIO;
    if (fuse_mount(m_fuse, at.c_str()) != 0) {
        destroySession(m_fuse, false);
        m_fuse = nullptr;
        return ENODEV;
    }
    m_at = at;
    m_device = topMountAt(at);
    m_loop = std::thread([this] { serve(); });
    return 0;
}

void FuseServer::serve()
{
    (void)fuse_loop_mt(m_fuse, 0);
    std::unique_lock lock(m_lock);
    m_ended = true;
    if (!m_orphaned) {
        m_done.notify_all();
        return;
    }
    // Nobody waits any more: the session and what it served go with this thread. Nothing of this
    // object may be touched after `last` ran, since it may free the object itself.
    fuse* session = m_fuse;
    m_fuse = nullptr;
    std::function<void()> last = std::move(m_last);
    lock.unlock();
    fuse_unmount(session);
    fuse_destroy(session);
    if (last)
        last();
}

bool FuseServer::ended() const
{
    {
        std::lock_guard lock(m_lock);
        if (m_ended)
            return true;
    }
    return !m_device || topMountAt(m_at) != m_device;
}

bool FuseServer::stop(std::function<void()> whenOrphanEnds, std::chrono::seconds wait)
{
    if (m_fuse == nullptr)
        return true;
    // The session's descriptor stays open until the serving threads are gone: closed under them,
    // its number could be handed to another file of this process, which a worker would then read
    // from (or block on) as if it were the kernel's. So the mount is detached first; the kernel then
    // ends the connection (at once, or when the last open file closes), the workers see it end, and
    // only then is the session unmounted and destroyed.
    // Only this very mount: once it is gone from outside, what shows at its place is somebody else's.
    if (!ended())
        detachMount(m_at);
    std::unique_lock lock(m_lock);
    if (!m_done.wait_for(lock, wait, [&] { return m_ended; })) {
        m_orphaned = true;
        m_last = std::move(whenOrphanEnds);
        lock.unlock();
        m_loop.detach();
        return false;
    }
    lock.unlock();
    m_loop.join();
    destroySession(m_fuse);
    m_fuse = nullptr;
    return true;
}

} // namespace zxp::folderfilter::overlay
