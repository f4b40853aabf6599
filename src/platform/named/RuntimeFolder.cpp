/*
 * Creates or finds a private folder below the session runtime folder and returns a directory
 * descriptor, checking owner and mode on that descriptor, so the directory checked is the one
 * later used.
 */
#include "platform/named/RuntimeFolder.h"

#include "platform/Environment.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform {
using namespace zxp::win;

int openRuntimeFolder(const char* name, LSTATUS& status)
{
    std::error_code ec;
    auto runtime = ensurePlace(Place::SessionRuntime, ec);
    status = ERROR_PATH_NOT_FOUND;
    if (ec)
        return -1;
    int base = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return -1;
    int dir = -1;
    if (::mkdirat(base, name, 0700) == 0 || errno == EEXIST)
        dir = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(base);
    if (dir < 0)
        return -1;
    struct stat st
    {};
    // A folder that already existed may have wider rights: 0750 & 077 leaves 050, so the mode is
    // narrowed to 0700.
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0)) {
        ::close(dir);
        status = ERROR_ACCESS_DENIED;
        return -1;
    }
    status = ERROR_SUCCESS;
    return dir;
}

} // namespace zxp::platform
