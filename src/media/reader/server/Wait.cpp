/*
 * Implements an event as an eventfd counter that poll sees as readable while it is above zero, and
 * a timer as a steady-clock deadline turned into poll time-outs.
 */
#include "media/reader/server/Wait.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zxp::roam {

EventFd::EventFd(bool autoReset) : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_autoReset(autoReset) {}

EventFd::~EventFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void EventFd::Set()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void EventFd::Reset()
{
    std::uint64_t value = 0;
    // One read takes the whole count back to zero, however many times Set ran; the descriptor is
    // non-blocking, so an unset event returns at once.
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &value, sizeof value);
}

bool EventFd::IsSet() const
{
    pollfd one{m_fd, POLLIN, 0};
    return ::poll(&one, 1, 0) > 0;
}

bool CWaitableTimer::SetOnceOffRelative(unsigned milliseconds)
{
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    m_armed = true;
    return true;
}

void CWaitableTimer::SetDeadline(std::chrono::steady_clock::time_point deadline)
{
    m_deadline = deadline;
    m_armed = true;
}

int CWaitableTimer::PollTimeout() const
{
    if (!m_armed)
        return -1;
    // Rounded up: with 0.4 ms left this gives 1, where rounding down would report expiry early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

} // namespace zxp::roam
