#pragma once
// Sleep and hibernation as the host learns of them: logind announces both with PrepareForSleep on
// the system bus, and waits for the delay inhibitor that the host holds while it is awake. Before
// the machine goes down every conversion stops with the sleep or the hibernation stop code (the
// progress indicator then shows its sleep pause), and only then does the host let go of the
// inhibitor; after the resume it takes a new one. logind names no operation in the signal: the
// host takes it for a hibernation when logind can hibernate the machine but not suspend it, and for
// a sleep otherwise.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/sys/SystemBusThread.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::fde {

class SleepWatch
{
public:
    using Stop = std::function<void(std::uint32_t stopCode)>;

    // Starts watching on a thread of its own; null when no thread could be had. Without a system bus
    // or without logind the watch stays idle until it is asked to try again.
    static std::unique_ptr<SleepWatch> start(Stop stop);
    // Tries the system bus again if the watch does not hold it: a host the boot started meets the bus
    // only once the system is up and the host has taken up its root.
    void retry();
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Whether the watch reached the bus, and whether it holds a delay inhibitor now.
    bool connected() const;
    bool inhibiting() const;

private:
    explicit SleepWatch(Stop stop);
    void run(platform::SystemBusThread& thread);

    Stop m_stop;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_connected = false;
    bool m_inhibiting = false;
    platform::UniqueFd m_retry; // written by retry()
    std::unique_ptr<platform::SystemBusThread> m_thread;

    friend class SleepReceiver;
};

} // namespace zxp::fde
