#include "disk/driver/host/SystemRoot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

#include "platform/file/AtomicFile.h"
#include "platform/file/Folders.h"
#include "platform/sys/BlockDevices.h"

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

namespace zxp::fde {

namespace {

std::string refused(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

constexpr char kRefusal[] =
    "# The Zentrox+ driver host serves the system's root file system: hibernation would write all memory,\n"
    "# the disk key included, to a swap area that is either served by the host, which is frozen by then,\n"
    "# or raw, in clear. The host removes this file when it stops serving.\n"
    "[Sleep]\n"
    "AllowHibernation=no\n"
    "AllowSuspendThenHibernate=no\n"
    "AllowHybridSleep=no\n";

} // namespace

std::vector<std::string> ShieldRootServer()
{
    std::vector<std::string> failures;
    // What is mapped now (the program, its libraries) is read in and locked at once; what comes later
    // (heap, thread stacks) is locked page by page as it is touched, so untouched stack reserves
    // cost nothing. Without the capability every later mapping past the small lock limit would fail.
    if (::geteuid() != 0) {
        errno = EPERM;
        failures.push_back(refused("cannot lock the host in memory"));
    } else if (::mlockall(MCL_CURRENT) != 0 ||
               // Straight to the kernel: a sanitizer's stand-in for the call ignores it, and this
               // half reads nothing in, so even a sanitizer's reserved shadow costs nothing.
               ::syscall(SYS_mlockall, MCL_FUTURE | MCL_ONFAULT) != 0) {
        failures.push_back(refused("cannot lock the host in memory"));
    }
    if (::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) != 0)
        failures.push_back(refused("cannot make the host an I/O flusher"));
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    constexpr char kNever[] = "-1000";
    if (fd < 0 || ::write(fd, kNever, sizeof kNever - 1) != static_cast<ssize_t>(sizeof kNever - 1))
        failures.push_back(refused("cannot exempt the host from the OOM killer"));
    if (fd >= 0)
        ::close(fd);
    return failures;
}

HibernationRefusal::HibernationRefusal(std::filesystem::path folder) : m_folder(std::move(folder))
{
    if (makeFolders(m_folder, 0755))
        return;
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kRefusal), sizeof kRefusal - 1);
    m_written = !zxp::replaceFileAtomically(file(), text, {}, 0644);
}

HibernationRefusal::~HibernationRefusal()
{
    if (m_written)
        ::unlink(file().c_str());
}

InitRoot::InitRoot() : m_proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool InitRoot::adopt(std::string& error)
{
    if (!m_proc.valid()) {
        error = "no process file system at the host's start";
        return false;
    }
    platform::UniqueFd root(::openat(m_proc.get(), "1/root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || ::fchdir(root.get()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<LoaderPartition> FirstMountedPartition(const std::filesystem::path& device,
                                                     const std::filesystem::path& sysRoot)
{
    const auto disk = platform::blockDeviceNumber(device);
    if (!disk)
        return std::nullopt;
    struct Partition
    {
        std::uint64_t start = 0;
        platform::DeviceNumber number;
    };
    std::vector<Partition> partitions;
    std::error_code ec;
    const std::filesystem::path folder =
        sysRoot / "dev" / "block" / (std::to_string(disk->major) + ":" + std::to_string(disk->minor));
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream startFile(entry.path() / "start");
        std::ifstream devFile(entry.path() / "dev");
        Partition p;
        char colon = 0;
        if (!std::filesystem::exists(entry.path() / "partition", ec) || !(startFile >> p.start) ||
            !(devFile >> p.number.major >> colon >> p.number.minor) || colon != ':')
            continue;
        partitions.push_back(p);
    }
    std::sort(partitions.begin(), partitions.end(),
              [](const Partition& a, const Partition& b) { return a.start < b.start; });
    const std::vector<platform::MountEntry> table = platform::mountTable();
    for (const Partition& p : partitions) {
        if (const auto mounted = platform::rootMountPoint(p.number, table))
            return LoaderPartition{*mounted, p.start};
    }
    return std::nullopt;
}

bool WriteOutputToKernelLog()
{
    const int fd = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return moved;
}

bool WriteOutputToJournal()
{
    const int fd = sd_journal_stream_fd("zxpfde", LOG_INFO, 1);
    if (fd < 0)
        return false;
    const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return moved;
}

} // namespace zxp::fde
