/*
 * Passes work items from calling threads to one worker thread and tracks unfinished work in two
 * counts, per letter and overall. queue raises both and wakes run, which handles an item and then
 * lowers them through finished, so a drive stays claimed while its item runs. The item list, both
 * counts and the quit flag change under m_lock, but the handler runs without it, so new items can
 * be queued meanwhile.
 */
#include "media/drive-detector/core/DetectorWorker.h"

#include <system_error>

#include "base/codes/DetectorCodes.h"

namespace zxp::rdd {

namespace code = codes::detector;

DetectorWorker::~DetectorWorker()
{
    stop();
}

std::uint32_t DetectorWorker::start()
{
    if (m_thread.joinable())
        return 0;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return code::ThreadNotStarted;
    }
    return 0;
}

std::uint32_t DetectorWorker::queue(char letter, WorkType type, std::uint64_t value)
{
    {
        std::lock_guard guard(m_lock);
        if (m_quit)
            return code::QueueEmpty;
        m_items.push_back({type, value, letter});
        // Two items queued for E take its count to 1 and then 2, and only the first claims the
        // letter; finished releases it when the count is back at 0.
        if (m_pending[letter]++ == 0)
            (void)m_table.claim(letter);
        if (m_busy.fetch_add(1) == 0 && m_calls.busyChanged)
            m_calls.busyChanged(true);
        if (m_calls.driveChanged)
            m_calls.driveChanged(letter);
    }
    m_wake.notify_one();
    return 0;
}

void DetectorWorker::requestStop()
{
    {
        std::lock_guard guard(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
}

void DetectorWorker::stop()
{
    requestStop();
    // A thread cannot join itself, so a stop made from a handler only leaves the request behind.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void DetectorWorker::finished(char letter)
{
    std::lock_guard guard(m_lock);
    if (--m_pending[letter] == 0)
        m_table.release(letter);
    if (m_calls.driveChanged)
        m_calls.driveChanged(letter);
    if (m_busy.fetch_sub(1) == 1 && m_calls.busyChanged)
        m_calls.busyChanged(false);
}

void DetectorWorker::run()
{
    for (;;) {
        WorkItem item;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [this] { return !m_items.empty() || m_quit; });
            // Quitting ends the loop only once nothing is left to do.
            if (m_items.empty())
                break;
            item = m_items.front();
            m_items.pop_front();
        }
        if (m_calls.beforeEach)
            m_calls.beforeEach();
        if (m_calls.handle)
            m_calls.handle(item);
        finished(item.letter);
    }
    if (m_calls.ended)
        m_calls.ended();
}

} // namespace zxp::rdd
