/*
 * Wraps flock and write so that an interrupting signal or a short write does not end the operation
 * early.
 */
#include "platform/named/FileUtil.h"

#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

namespace zxp::platform {

int flockRetry(int fd, int operation)
{
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool writeAll(int fd, const void* data, std::size_t size, off_t offset)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        // A negative offset writes at the file position, which moves along by itself; otherwise
        // each round adds what is done.
        ssize_t n = offset < 0 ? ::write(fd, p + done, size - done)
                               : ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, or the loop could spin forever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace zxp::platform
