#pragma once
// A few threads that take file jobs in the order they are given, with a bound on the jobs waiting,
// so that copies, the file system's syncs and read-backs of different files overlap. Jobs return
// nothing and throw nothing; what they find they store themselves.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zxp::folderwizard {

class FileJobs
{
public:
    explicit FileJobs(std::size_t threads);
    ~FileJobs(); // waits for every job given
    FileJobs(const FileJobs&) = delete;
    FileJobs& operator=(const FileJobs&) = delete;

    // Waits while the queue is full.
    void add(std::function<void()> job);
    // Returns once every job given so far has run.
    void wait();

private:
    void serve();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_running = 0;
    std::size_t m_limit;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

} // namespace zxp::folderwizard
