#pragma once
// What the server waits on in place of events and waitable timers: an eventfd per event, and a
// deadline on the steady clock from which each poll's time-out is worked out.
#include <chrono>
#include <cstdint>

namespace zxp::roam {

// An event that poll can watch. Auto-reset events are drained by the waiter that saw them
// (Consume); a manual-reset one stays set until Reset.
class EventFd
{
public:
    explicit EventFd(bool autoReset = false);
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    bool IsAutoReset() const { return m_autoReset; }

private:
    int m_fd;
    bool m_autoReset;
};

// A one-shot timer: armed, it expires `milliseconds` from now; arming again moves the deadline.
class CWaitableTimer
{
public:
    bool SetOnceOffRelative(unsigned milliseconds);
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    bool IsArmed() const { return m_armed; }
    // Milliseconds left for a poll (0 once expired, -1 when not armed).
    int PollTimeout() const;

private:
    std::chrono::steady_clock::time_point m_deadline{};
    bool m_armed = false;
};

} // namespace zxp::roam
