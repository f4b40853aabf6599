#include "platform/sys/MachineMounts.h"

#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform {

win::LSTATUS runInMachineMounts(const std::function<void()>& work)
{
    const char* named = std::getenv("ZENTROX_MACHINE_MOUNT_NAMESPACE");
    const std::string path = named != nullptr && *named != '\0' ? named : "/proc/1/ns/mnt";
    const UniqueFd machine(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!machine.valid()) {
        if (errno != EACCES && errno != EPERM && errno != ENOENT)
            return win32ErrorFromErrno(errno, win::ERROR_ACCESS_DENIED);
        work();
        return win::ERROR_SUCCESS;
    }
    struct stat theirs
    {};
    struct stat ours
    {};
    if (::fstat(machine.get(), &theirs) == 0 && ::stat("/proc/thread-self/ns/mnt", &ours) == 0 &&
        theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
        work();
        return win::ERROR_SUCCESS;
    }
    // A thread shares its folder and root with the others until it asks for its own; only then may
    // it change its mount namespace. It ends with the work, and its namespace with it.
    win::LSTATUS status = win::ERROR_SUCCESS;
    try {
        std::thread entered([&] {
            if (::unshare(CLONE_FS) != 0 || ::setns(machine.get(), CLONE_NEWNS) != 0) {
                status = win32ErrorFromErrno(errno, win::ERROR_ACCESS_DENIED);
                return;
            }
            work();
        });
        entered.join();
    } catch (const std::system_error&) {
        return win::ERROR_NOT_ENOUGH_MEMORY;
    }
    return status;
}

} // namespace zxp::platform
