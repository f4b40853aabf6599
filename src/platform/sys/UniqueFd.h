#pragma once
// An owned file descriptor, closed when it goes. The one descriptor holder of the tree.
#include <utility>

namespace zxp::platform {

class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held (a close that fails is not reported: the descriptor is gone either
    // way) and takes fd.
    void reset(int fd = -1);

private:
    int m_fd;
};

} // namespace zxp::platform
