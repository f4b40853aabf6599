#pragma once
// A manual-reset signal between the user-interface thread and one worker of this process: set
// stays set until reset, and every waiter wakes. Each operation owns its own, so no other
// instance of the program (nor another window of this one) can end a wait or stop a worker.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zxp::archive::ops {

class OperationSignal
{
public:
    void set()
    {
        {
            std::lock_guard lock(m_mutex);
            m_set = true;
        }
        m_changed.notify_all();
    }
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_set = false;
    }
    bool isSet() const
    {
        std::lock_guard lock(m_mutex);
        return m_set;
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_set; });
    }
    // True when the signal was set within `timeout`: a window polls with it between its events.
    bool waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_set; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

} // namespace zxp::archive::ops
