/*
 * Turns the partial and interrupted transfers of POSIX read and write into results the codec can
 * rely on.
 */
#include "file-api/ByteFile.h"

#include <cerrno>

#include <unistd.h>

namespace zxp::maf {

bool readExactly(ByteFile& file, std::uint8_t* buffer, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        // A read may come up short: with n = 10 and a first read of 6, the next asks for 4 at
        // buffer + 6.
        const std::int64_t got = file.read(buffer + done, n - done);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::int64_t FdFile::read(std::uint8_t* buffer, std::size_t n)
{
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, n);
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -1;
    }
}

bool FdFile::write(const std::uint8_t* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(m_fd, data + done, n - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero bytes taken would leave done unchanged and the loop spinning, so it counts as
        // failure.
        if (put == 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool FdFile::seek(std::uint64_t offset)
{
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

} // namespace zxp::maf
