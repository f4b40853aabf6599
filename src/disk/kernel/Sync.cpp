/*
 * Builds kernel-style events and system threads on C++ and Linux primitives, next to small
 * processor, clock and sleep queries. An event is a flag under a mutex, and its type decides
 * whether a waiter consumes the signal. Thread starts first pass a fault counter that tests can
 * set, and failure is reported as a null pointer.
 */
#include "disk/kernel/Sync.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zxp::kernel {
namespace {

// -1 means no fault. A value of 2 lets two starts through; the counter then stays at 0 and further
// starts fail until the scope ends.
std::atomic<int> g_threadFaultSkip{-1};

} // namespace

void KernelEvent::set()
{
    // Notified under the lock: a waiter that wakes may destroy the event as soon as it returns.
    std::lock_guard guard(m_lock);
    m_signalled = true;
    if (m_type == EventType::Notification)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void KernelEvent::reset()
{
    std::lock_guard guard(m_lock);
    m_signalled = false;
}

bool KernelEvent::isSet() const
{
    std::lock_guard guard(m_lock);
    return m_signalled;
}

void KernelEvent::wait()
{
    std::unique_lock guard(m_lock);
    // The flag is checked before sleeping, so an earlier set() is not lost. Clearing it under the
    // same lock lets one waiter through per signal; two sets before a wait count as one.
    m_cv.wait(guard, [this] { return m_signalled; });
    if (m_type == EventType::Synchronization)
        m_signalled = false;
}

bool KernelEvent::waitFor(std::uint32_t milliseconds)
{
    std::unique_lock guard(m_lock);
    if (!m_cv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_signalled; }))
        return false;
    if (m_type == EventType::Synchronization)
        m_signalled = false;
    return true;
}

// Destruction blocks until the routine returns, so whatever the routine waits for must be
// signalled first.
SystemThread::~SystemThread()
{
    wait();
}

void SystemThread::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

std::unique_ptr<SystemThread> startSystemThread(std::function<void()> routine)
{
    int skip = g_threadFaultSkip.load();
    while (skip >= 0) {
        if (skip == 0)
            return nullptr;
        // A failed exchange reloads skip and the loop tests it again, so two parallel starts
        // cannot use up the same allowance.
        if (g_threadFaultSkip.compare_exchange_weak(skip, skip - 1))
            break;
    }
    std::unique_ptr<SystemThread> thread(new (std::nothrow) SystemThread);
    if (!thread)
        return nullptr;
    try {
        thread->m_thread = std::thread(std::move(routine));
    } catch (const std::system_error&) {
        return nullptr;
    }
    return thread;
}

ScopedThreadStartFault::ScopedThreadStartFault(int skip)
{
    g_threadFaultSkip = skip;
}

ScopedThreadStartFault::~ScopedThreadStartFault()
{
    g_threadFaultSkip = -1;
}

std::uint32_t activeProcessorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int count = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    if (count <= 0)
        count = static_cast<int>(std::thread::hardware_concurrency());
    if (count <= 0)
        count = 1;
    return static_cast<std::uint32_t>(count > 64 ? 64 : count);
}

std::uint32_t currentProcessorNumber()
{
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : static_cast<std::uint32_t>(cpu);
}

std::uint64_t currentThreadId()
{
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

std::uint64_t queryPerformanceCounter()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void sleepMilliseconds(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zxp::kernel
