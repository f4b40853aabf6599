#pragma once
// Small descriptor helpers shared by the named-object and message-bus layers.
#include <cstddef>
#include <utility>

#include <sys/types.h>

namespace zxp::platform {

// An owned file descriptor, closed when it goes.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd;
};

// flock() that carries on through signals.
int flockRetry(int fd, int operation);
// Writes all of the bytes (at `offset`, or at the file position when offset is -1).
bool writeAll(int fd, const void* data, std::size_t size, off_t offset = -1);

} // namespace zxp::platform
