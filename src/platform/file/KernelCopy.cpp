#include "platform/file/KernelCopy.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace zxp::platform {

std::uint64_t copyInKernel(int in, std::uint64_t inAt, int out, std::uint64_t outAt, std::uint64_t size)
{
    // One call copies at most about 2 GiB; pieces of 1 GiB keep the count well inside that.
    constexpr std::uint64_t kPiece = std::uint64_t{1} << 30;
    std::uint64_t done = 0;
    while (done < size) {
        auto from = static_cast<off_t>(inAt + done);
        auto to = static_cast<off_t>(outAt + done);
        const ssize_t n = ::copy_file_range(in, &from, out, &to, std::min(size - done, kPiece), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

} // namespace zxp::platform
