/*
 * Tests the thread pool and its two queue types with workers that only record what they are given.
 * Start takes a factory for workers and one for the queue; requests are posted through GetQueue,
 * and each worker notes its index and the request's number in a shared Recorder. Tests that wait
 * for results poll the Recorder under its lock, and read it without the lock only when no posted
 * request is still outstanding.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/reader/server/ThreadPool.h"

namespace zxp::roam {
namespace {

using namespace std::chrono_literals;

// A worker that records which requests it took (m_Data holds a number).
struct Recorder
{
    // Guards taken, which several workers append to while a test may be polling it.
    std::mutex lock;
    std::vector<std::pair<int, std::intptr_t>> taken; // worker index, request number
    // Atomic because InitInstance counts without taking the lock.
    std::atomic<int> inits{0};
};

class RecordingClient : public CThreadPoolClient
{
public:
    // With initOk false the worker still counts its initialisation but reports it as failed.
    explicit RecordingClient(Recorder& recorder, bool initOk = true) : m_recorder(recorder), m_initOk(initOk) {}
    bool InitInstance() override
    {
        ++m_recorder.inits;
        return m_initOk;
    }
    bool Run(const CThreadPoolRequest& request) override
    {
        std::lock_guard lock(m_recorder.lock);
        // m_Data carries a number cast to a pointer; it is cast back and never dereferenced.
        m_recorder.taken.emplace_back(m_ThreadIndex, reinterpret_cast<std::intptr_t>(request.m_Data));
        return true;
    }

private:
    Recorder& m_recorder;
    bool m_initOk;
};

// Each call makes a new queue and passes its ownership to the caller.
QueueFactory fifo()
{
    return [] { return std::make_unique<CIOCPThreadPoolQueue>(); };
}

QueueFactory directed()
{
    return [] { return std::make_unique<CDirectedThreadPoolQueue>(); };
}

TEST(ThreadPool, SeventyWorkersStartAndStop)
{
    // Declared before the pool, so it is destroyed after it; the workers hold a reference to it.
    Recorder recorder;
    CThreadPoolServer pool;
    ASSERT_TRUE(pool.Start([&] { return std::make_unique<RecordingClient>(recorder); }, fifo(), 70, 70, false));
    EXPECT_TRUE(pool.WaitForClientsInitialised());
    // Exact only because the wait above returns after the workers have initialised.
    EXPECT_EQ(recorder.inits.load(), 70);
    for (std::intptr_t i = 1; i <= 200; ++i) {
        CThreadPoolRequest request;
        request.m_Data = reinterpret_cast<void*>(i);
        ASSERT_TRUE(pool.GetQueue()->PostRequest(request));
    }
    pool.Stop();
    EXPECT_EQ(recorder.taken.size(), 200u) << "requests queued before Stop are served first";
    EXPECT_EQ(pool.GetClientCount(), 0);
    // Stop also drops the queue, so nothing may be posted through GetQueue afterwards.
    EXPECT_EQ(pool.GetQueue(), nullptr);
}

TEST(ThreadPool, FailedInitialisationIsReported)
{
    Recorder recorder;
    CThreadPoolServer pool;
    int made = 0;
    // The third worker made gets initOk false and the other four true. Start still succeeds; a
    // single failure is enough to make the wait report false.
    ASSERT_TRUE(
        pool.Start([&] { return std::make_unique<RecordingClient>(recorder, ++made != 3); }, fifo(), 5, 5, false));
    EXPECT_FALSE(pool.WaitForClientsInitialised());
}

TEST(ThreadPool, SizeZero)
{
    Recorder recorder;
    CThreadPoolServer pool;
    auto make = [&] { return std::make_unique<RecordingClient>(recorder); };
    EXPECT_TRUE(pool.Start(make, fifo(), 0, 0, false));
    // A pool of no workers starts, yet the wait does not count that as initialised.
    EXPECT_FALSE(pool.WaitForClientsInitialised());
    EXPECT_FALSE(pool.Start(make, directed(), 0, 0, false));
    pool.Stop();
    CThreadPoolServer never;
    never.Stop(); // a pool never started stops quietly
}

TEST(ThreadPool, DirectedRequestsGoOnlyToTheirWorker)
{
    Recorder recorder;
    CThreadPoolServer pool;
    ASSERT_TRUE(pool.Start([&] { return std::make_unique<RecordingClient>(recorder); }, directed(), 6, 6, false));
    for (std::intptr_t i = 1; i <= 5; ++i) {
        CThreadPoolRequest request;
        request.m_Directed = true;
        request.m_ThreadIndex = 3;
        request.m_Data = reinterpret_cast<void*>(i);
        ASSERT_TRUE(pool.GetQueue()->PostRequest(request));
    }
    // Not directed, so whichever worker is free may take it; the check below leaves out number 100
    // for that reason.
    CThreadPoolRequest anyone;
    anyone.m_Data = reinterpret_cast<void*>(100);
    ASSERT_TRUE(pool.GetQueue()->PostRequest(anyone));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(recorder.lock);
            // Five directed requests plus the open one make 6. The inner scope releases the lock
            // before the sleep so that workers can record.
            if (recorder.taken.size() == 6)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    for (const auto& [worker, number] : recorder.taken)
        if (number != 100) {
            EXPECT_EQ(worker, 3) << number;
        }
    pool.Stop();
}

TEST(ThreadPool, FifoQueueRefusesDirectedRequestsAndRecycling)
{
    CIOCPThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(4));
    CThreadPoolRequest request;
    request.m_Directed = true;
    request.m_ThreadIndex = 0;
    // Refused although index 0 is valid for a queue created for 4: this queue type cannot address
    // a single worker.
    EXPECT_FALSE(queue.PostRequest(request));
    CThreadPoolRequest taken;
    EXPECT_FALSE(queue.GetRequest(taken, 0, 0)) << "the refused request left the queue unchanged";

    Recorder recorder;
    CThreadPoolServer pool;
    ASSERT_TRUE(pool.Start([&] { return std::make_unique<RecordingClient>(recorder); }, fifo(), 2, 2, false));
    // The same call is accepted when the pool runs on a directed queue, as the recycling test
    // shows.
    EXPECT_FALSE(pool.SetMaxThreadClientLifetime(true, 120));
    pool.Stop();
}

TEST(ThreadPool, ClosedQueueEndsWaitingWorkers)
{
    CIOCPThreadPoolQueue queue;
    ASSERT_TRUE(queue.Create(1));
    std::thread waiter([&queue] {
        CThreadPoolRequest request;
        EXPECT_FALSE(queue.GetRequest(request, 0));
    });
    // Gives the waiter time to block, so that Close has to wake it; otherwise the join would hang.
    std::this_thread::sleep_for(20ms);
    queue.Close();
    waiter.join();
    EXPECT_FALSE(queue.IsCreated());
}

TEST(ThreadPool, RecyclingRestartsOneWorkerPerInterval)
{
    Recorder recorder;
    CThreadPoolServer pool;
    std::mutex lock;
    std::vector<std::chrono::milliseconds> waits;
    int restarts = 0;
    // The fake clock: every wait "times out" at once until 35 restarts were asked for.
    pool.m_MonitorWaitForTesting = [&](std::chrono::milliseconds interval) {
        std::lock_guard guard(lock);
        waits.push_back(interval);
        // False means the interval passed, true ends the monitor. Calls 1 to 35 see 0 to 34 and
        // return false; call 36 sees 35, returns true and leaves restarts at 36.
        return restarts++ == 35;
    };
    ASSERT_TRUE(pool.Start([&] { return std::make_unique<RecordingClient>(recorder); }, directed(), 30, 30, false));
    // All 30 first initialisations are counted before recycling begins, so each later one is a
    // restart.
    ASSERT_TRUE(pool.WaitForClientsInitialised());
    ASSERT_TRUE(pool.SetMaxThreadClientLifetime(true, 120));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard guard(lock);
            // Both conditions are needed: restarts above 35 means the monitor has made its last
            // wait, and 65 initialisations mean the restarted workers are back.
            if (restarts > 35 && recorder.inits.load() == 30 + 35)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    // The lifetime is in minutes and spread over the workers: 120 / 30 = 4 minutes, or 240000 ms,
    // between restarts.
    EXPECT_EQ(waits.front(), std::chrono::milliseconds(240000));
    // 35 restarts went round the 30 workers once and started again from 0.
    EXPECT_EQ(recorder.inits.load(), 30 + 35);

    // A recycled worker takes work again: its stop request was cleared when it restarted.
    CThreadPoolRequest request;
    request.m_Directed = true;
    // Worker 0 was restarted twice, by the 1st and the 31st restart, so a leftover stop request
    // would show here.
    request.m_ThreadIndex = 0;
    request.m_Data = reinterpret_cast<void*>(7);
    ASSERT_TRUE(pool.GetQueue()->PostRequest(request));
    for (;;) {
        {
            std::lock_guard guard(recorder.lock);
            // Nothing was posted earlier, so any entry must be this request.
            if (!recorder.taken.empty())
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.GetClient(0)->m_StopRequested.load(), 0);
    pool.Stop();
}

} // namespace
} // namespace zxp::roam
