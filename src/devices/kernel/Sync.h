#pragma once
// Kernel events, system threads and the few machine facts the driver asks the kernel for.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace zxp::kernel {

enum class EventType
{
    Notification,    // stays signalled until reset; releases every waiter
    Synchronization, // releases one waiter and resets itself
};

class KernelEvent
{
public:
    explicit KernelEvent(EventType type, bool signalled = false) : m_type(type), m_signalled(signalled) {}
    KernelEvent(const KernelEvent&) = delete;
    KernelEvent& operator=(const KernelEvent&) = delete;

    void set();
    void reset();
    bool isSet() const;
    void wait();
    // False when the time ran out first.
    bool waitFor(std::uint32_t milliseconds);

private:
    const EventType m_type;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_signalled;
};

// Counts the requests inside a device so that its removal waits until they have left, and no request
// enters once the removal has begun.
class RemoveLock
{
public:
    RemoveLock() = default;
    RemoveLock(const RemoveLock&) = delete;
    RemoveLock& operator=(const RemoveLock&) = delete;

    // False once the removal has begun.
    bool acquire();
    void release();
    // Refuses every later acquire() and returns when every holder has released.
    void releaseAllAndWait();
    bool removed() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_left;
    std::uint32_t m_holders = 0;
    bool m_removed = false;
};

// One acquisition of a remove lock, released when it goes.
class RemoveLockHold
{
public:
    explicit RemoveLockHold(RemoveLock& lock) : m_lock(lock.acquire() ? &lock : nullptr) {}
    ~RemoveLockHold()
    {
        if (m_lock != nullptr)
            m_lock->release();
    }
    RemoveLockHold(const RemoveLockHold&) = delete;
    RemoveLockHold& operator=(const RemoveLockHold&) = delete;
    explicit operator bool() const { return m_lock != nullptr; }

private:
    RemoveLock* m_lock;
};

// A system thread: runs its routine to the end; waiting for it is joining it.
class SystemThread
{
public:
    ~SystemThread();
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;
    void wait();

private:
    friend std::unique_ptr<SystemThread> startSystemThread(std::function<void()> routine);
    SystemThread() = default;
    std::thread m_thread;
};

// Null when the thread cannot be started.
std::unique_ptr<SystemThread> startSystemThread(std::function<void()> routine);

// Makes thread starts fail while it lives, after `skip` starts have succeeded.
class ScopedThreadStartFault
{
public:
    explicit ScopedThreadStartFault(int skip = 0);
    ~ScopedThreadStartFault();
    ScopedThreadStartFault(const ScopedThreadStartFault&) = delete;
    ScopedThreadStartFault& operator=(const ScopedThreadStartFault&) = delete;
};

// Processors this process may run on, at most 64 (the width of an affinity mask).
std::uint32_t activeProcessorCount();
std::uint32_t currentProcessorNumber();
std::uint64_t currentThreadId();
// A monotonic counter in nanoseconds: the host's performance counter.
std::uint64_t queryPerformanceCounter();
void sleepMilliseconds(std::uint32_t milliseconds);

// How many processors stood idle over the last sampling period (about 50 ms), from the system's
// CPU time counters; activeProcessorCount() until a period has passed or when they cannot be read.
std::uint32_t idleProcessorEstimate();
// The same from two /proc/stat texts and the processor count: exposed for the tests of the rule.
std::uint32_t idleProcessorsBetween(std::string_view before, std::string_view after, std::uint32_t processors);

// One step of a busy wait: tells the processor the thread spins, so a sibling thread runs meanwhile.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace zxp::kernel
