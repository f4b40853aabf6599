/*
 * Runs jobs on a fixed set of threads fed from one bounded queue. add, wait and serve share the
 * queue and the running count under m_lock, and one condition variable announces room, work and
 * idleness alike, so each change wakes all waiters.
 */
#include "desktop/folder-wizard/FileJobs.h"

namespace zxp::folderwizard {

FileJobs::FileJobs(std::size_t threads) : m_limit(threads * 2)
{
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { serve(); });
}

FileJobs::~FileJobs()
{
    {
        std::unique_lock lock(m_lock);
        // Threads leave only when closing and out of jobs, so the queue is drained before the
        // joins return.
        m_closing = true;
    }
    m_changed.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void FileJobs::add(std::function<void()> job)
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_queue.size() < m_limit; });
    m_queue.push_back(std::move(job));
    m_changed.notify_all();
}

void FileJobs::wait()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

void FileJobs::serve()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_queue.empty())
            return; // closing, with nothing left to run
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted before the lock is released; otherwise wait could see an empty queue and return
        // while this job still runs.
        ++m_running;
        m_changed.notify_all();
        lock.unlock();
        job();
        lock.lock();
        --m_running;
        m_changed.notify_all();
    }
}

} // namespace zxp::folderwizard
