/*
 * Blocks threads on events, lets a device's removal wait for its requests, starts joinable threads
 * and reads processor and clock facts from Linux. RemoveLock and KernelEvent each guard their
 * plain fields with one mutex and sleep on a condition variable. startSystemThread shares
 * g_threadFaultSkip with ScopedThreadStartFault, which makes starts fail on purpose. The idle
 * estimate keeps the last /proc/stat line and compares it with a fresh one once the period is
 * over.
 */
#include "devices/kernel/Sync.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zxp::kernel {
namespace {

std::atomic<int> g_threadFaultSkip{-1};

} // namespace

bool RemoveLock::acquire()
{
    std::lock_guard guard(m_lock);
    if (m_removed)
        return false;
    ++m_holders;
    return true;
}

// The test for holders comes before the decrement because the count is unsigned and would wrap at
// zero. Notifying under the lock keeps the remover from returning before the notify is done.
void RemoveLock::release()
{
    std::lock_guard guard(m_lock);
    if (m_holders > 0 && --m_holders == 0)
        m_left.notify_all();
}

void RemoveLock::releaseAllAndWait()
{
    std::unique_lock guard(m_lock);
    // Set before waiting: from here acquire() fails, so the count can only fall. A caller that
    // still holds an acquisition of its own would wait forever.
    m_removed = true;
    m_left.wait(guard, [this] { return m_holders == 0; });
}

bool RemoveLock::removed() const
{
    std::lock_guard guard(m_lock);
    return m_removed;
}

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
    m_cv.wait(guard, [this] { return m_signalled; });
    // Consumed under the same lock that saw it, so one set() lets one waiter through; two set()
    // calls before a waiter comes count as one.
    if (m_type == EventType::Synchronization)
        m_signalled = false;
}

// The condition is tested before any sleep, so 0 milliseconds polls the event, and a successful
// poll consumes a synchronization event.
bool KernelEvent::waitFor(std::uint32_t milliseconds)
{
    std::unique_lock guard(m_lock);
    if (!m_cv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_signalled; }))
        return false;
    if (m_type == EventType::Synchronization)
        m_signalled = false;
    return true;
}

SystemThread::~SystemThread()
{
    wait();
}

void SystemThread::wait()
{
    // A joined thread is no longer joinable, so the destructor's wait() does nothing after an
    // explicit one.
    if (m_thread.joinable())
        m_thread.join();
}

std::unique_ptr<SystemThread> startSystemThread(std::function<void()> routine)
{
    int skip = g_threadFaultSkip.load();
    // A negative count means no fault is set. Otherwise each start takes one by compare-exchange,
    // and a lost race reloads skip and tests it again. With 2, two starts go through (2 to 1, 1 to
    // 0) and later ones return null.
    while (skip >= 0) {
        if (skip == 0)
            return nullptr;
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

namespace {

// The aggregate "cpu" line: total and idle (idle + iowait) ticks; false when it cannot be read.
bool cpuTicks(std::string_view text, std::uint64_t& total, std::uint64_t& idle)
{
    if (text.substr(0, 4) != "cpu ")
        return false;
    const std::string_view line = text.substr(0, text.find('\n'));
    std::size_t at = 4;
    total = 0;
    idle = 0;
    for (int field = 0; field < 8; ++field) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), value);
        // A line that ends early is accepted once user, nice, system and idle were read.
        if (error != std::errc())
            return field >= 4;
        at = static_cast<std::size_t>(end - line.data());
        total += value;
        if (field == 3 || field == 4)
            idle += value;
    }
    return true;
}

std::string readProcStat()
{
    std::ifstream in("/proc/stat");
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::uint32_t idleProcessorsBetween(std::string_view before, std::string_view after, std::uint32_t processors)
{
    std::uint64_t total0 = 0, idle0 = 0, total1 = 0, idle1 = 0;
    // Equal totals would divide by zero, and an idle counter that went back would wrap the
    // unsigned difference; both give the full count.
    if (!cpuTicks(before, total0, idle0) || !cpuTicks(after, total1, idle1) || total1 <= total0 || idle1 < idle0)
        return processors;
    // With 8 processors and 400 ticks passed, 300 of them idle, this gives 300 * 8 / 400 = 6;
    // fractions are dropped.
    const std::uint64_t idle = (idle1 - idle0) * processors / (total1 - total0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(idle, processors));
}

std::uint32_t idleProcessorEstimate()
{
    static std::mutex lock;
    static std::string previous; // under the lock
    static std::atomic<std::uint64_t> sampledAt{0};
    static std::atomic<std::uint32_t> estimate{activeProcessorCount()};
    constexpr std::uint64_t kPeriod = 50'000'000;
    const std::uint64_t now = queryPerformanceCounter();
    if (now - sampledAt.load(std::memory_order_relaxed) < kPeriod)
        return estimate.load(std::memory_order_relaxed);
    std::unique_lock guard(lock, std::try_to_lock);
    // Another thread is sampling: its answer is as good as ours.
    if (!guard.owns_lock())
        return estimate.load(std::memory_order_relaxed);
    std::string current = readProcStat();
    // The first sample has nothing to compare with, so the estimate keeps its starting value.
    if (!previous.empty())
        estimate.store(idleProcessorsBetween(previous, current, activeProcessorCount()), std::memory_order_relaxed);
    previous = std::move(current);
    sampledAt.store(now, std::memory_order_relaxed);
    return estimate.load(std::memory_order_relaxed);
}

} // namespace zxp::kernel
