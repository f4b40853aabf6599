#pragma once
// The server's fixed pool of worker threads and the queues that carry accepted connections to them.
// A queue is a mutex and a condition variable in place of a completion port or semaphores; the
// FIFO queue keeps arrival order, so quit requests posted by Stop queue behind the connections that
// were waiting, and those are served first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/reader/server/Wait.h"

namespace zxp::roam {

inline constexpr std::uint32_t REQUEST_QUIT = 0;
inline constexpr std::uint32_t REQUEST_CLIENT = 1;
inline constexpr unsigned kInfinite = 0xFFFFFFFF;

struct CThreadPoolRequest
{
    bool m_Directed = false;
    int m_ThreadIndex = -1;
    void* m_Data = nullptr;
    std::uint32_t m_Kind = REQUEST_CLIENT;
};

class CThreadPoolQueue
{
public:
    virtual ~CThreadPoolQueue() = default;
    virtual bool Create(int size) = 0;
    virtual bool PostRequest(const CThreadPoolRequest& request, unsigned waitMs = kInfinite) = 0;
    virtual bool PostRequestWithoutLimitCheck(const CThreadPoolRequest& request) = 0;
    // False on a time-out, and at once when the queue is closed.
    virtual bool GetRequest(CThreadPoolRequest& request, int threadIndex, unsigned waitMs = kInfinite) = 0;
    virtual bool IsCreated() const = 0;
    virtual bool SupportsDirectedRequests() const = 0;
    virtual void Close() = 0;
};

// First in, first out, for any worker; directed requests are refused.
class CIOCPThreadPoolQueue : public CThreadPoolQueue
{
public:
    ~CIOCPThreadPoolQueue() override { Close(); }
    bool Create(int size) override;
    bool PostRequest(const CThreadPoolRequest& request, unsigned waitMs = kInfinite) override;
    bool PostRequestWithoutLimitCheck(const CThreadPoolRequest& request) override;
    bool GetRequest(CThreadPoolRequest& request, int threadIndex, unsigned waitMs = kInfinite) override;
    bool IsCreated() const override;
    bool SupportsDirectedRequests() const override { return false; }
    void Close() override;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<CThreadPoolRequest> m_requests;
    bool m_created = false;
};

// A bounded queue in which a request may be meant for one worker only: a worker takes what is
// directed to it before anything else. Each worker may have size directed requests waiting, and
// size undirected ones may wait in all.
class CDirectedThreadPoolQueue : public CThreadPoolQueue
{
public:
    ~CDirectedThreadPoolQueue() override { Close(); }
    bool Create(int size) override;
    bool PostRequest(const CThreadPoolRequest& request, unsigned waitMs = kInfinite) override;
    bool PostRequestWithoutLimitCheck(const CThreadPoolRequest& request) override;
    bool GetRequest(CThreadPoolRequest& request, int threadIndex, unsigned waitMs = kInfinite) override;
    bool IsCreated() const override;
    bool SupportsDirectedRequests() const override { return true; }
    void Close() override;
    int GetPendingCount() const;

protected:
    // Takes out every waiting request (for a subclass that owns their payloads).
    std::vector<CThreadPoolRequest> TakeAll();

private:
    int findDirected(int threadIndex) const;
    int findUndirected() const;
    bool hasRoom(const CThreadPoolRequest& request) const;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<CThreadPoolRequest> m_Requests;
    std::vector<int> m_directedWaiting; // per worker
    int m_undirectedWaiting = 0;
    int m_size = 0;
    bool m_created = false;
};

class CThreadPoolServer;

class CThreadPoolClient
{
public:
    virtual ~CThreadPoolClient();
    virtual void RequestStop();
    virtual bool InitInstance() { return true; }
    virtual bool ExitInstance() { return true; }
    // Serves one request; true to take the next one.
    virtual bool Run(const CThreadPoolRequest& request);
    virtual void Main();
    virtual int ThreadBody();

    CThreadPoolServer* m_Pool = nullptr;
    std::atomic<int> m_StopRequested{0};
    EventFd m_StopEvent; // manual reset
    std::atomic<int> m_InitResult{0};
    int m_ThreadIndex = -1;

    // Thread handling for the pool.
    void StartThread(bool suspended);
    void Resume();
    void Join();
    bool ThreadEnded() const { return m_ended.load(); }
    bool WaitInitialised();
    // A recycled worker starts again with no stop request pending.
    virtual void ResetStop();

private:
    std::thread m_WorkerThread;
    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_resumed = false;
    bool m_initialised = false;
    std::atomic<bool> m_ended{false};
};

using ClientFactory = std::function<std::unique_ptr<CThreadPoolClient>()>;
using QueueFactory = std::function<std::unique_ptr<CThreadPoolQueue>()>;

class CThreadPoolServer
{
public:
    virtual ~CThreadPoolServer() { Stop(); }
    virtual bool Start(const ClientFactory& client, const QueueFactory& queue, int poolSize, int queueSize,
                       bool createSuspended);
    virtual void Stop();
    CThreadPoolClient* GetClient(int index) { return m_Clients[static_cast<std::size_t>(index)].get(); }
    int GetClientCount() const { return static_cast<int>(m_Clients.size()); }
    virtual bool WaitForClientsInitialised();
    bool SetMaxThreadClientLifetime(bool enable, unsigned minutes);
    CThreadPoolQueue* GetQueue() { return m_Queue.get(); }
    virtual int MonitorRecycling();
    virtual bool RecycleThread();

    // One worker is restarted per interval, so each is restarted about once per lifetime.
    std::chrono::milliseconds RecycleInterval();
    // For tests: replaces the monitor's wait between restarts; true ends the monitor.
    std::function<bool(std::chrono::milliseconds)> m_MonitorWaitForTesting;

private:
    void stopMonitor();

    std::vector<std::unique_ptr<CThreadPoolClient>> m_Clients;
    std::unique_ptr<CThreadPoolQueue> m_Queue;
    std::mutex m_Lock;
    bool m_RecycleEnabled = false;
    unsigned m_LifetimeMinutes = 0;
    std::thread m_MonitorThread;
    std::mutex m_monitorLock;
    std::condition_variable m_monitorWake;
    bool m_StopMonitor = false;
    int m_NextRecycleIndex = 0;
};

} // namespace zxp::roam
