/*
 * Runs a fixed set of worker threads that take requests from one shared queue, and can restart the
 * workers one at a time at an interval. Start creates the queue, then the workers parked, and
 * resumes them unless told not to; each worker then initialises and loops until it meets a quit
 * request, a Run that returns false or a closed queue. Stop and recycling end a worker the same
 * way: raise its stop signals, post a quit, join the thread.
 */
#include "media/reader/server/ThreadPool.h"

#include <algorithm>

#include "formats/reader/DiagnosticLog.h"

namespace zxp::roam {

namespace {

// Waits on cv under lock until ready() or the limit passes; false on a time-out.
template <typename Ready>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, unsigned waitMs, Ready ready)
{
    // kInfinite has to be split off here: taken as a plain count of 0xFFFFFFFF milliseconds, it
    // would run out after about 49.7 days.
    if (waitMs == kInfinite) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
}

} // namespace

// ---- FIFO queue

bool CIOCPThreadPoolQueue::Create(int size)
{
    Close();
    if (size < 0) {
        AppLog().Log("CIOCPThreadPoolQueue::Create, Failed to create a IOCP, Error:%d\n", 87);
        return false;
    }
    // size is checked for a negative value and then dropped: this queue has no bound, which is why
    // PostRequest ignores its wait.
    std::lock_guard lock(m_lock);
    m_created = true;
    return true;
}

bool CIOCPThreadPoolQueue::PostRequest(const CThreadPoolRequest& request, unsigned)
{
    if (request.m_Directed) {
        AppLog().Log("CIOCPThreadPoolQueue::PostRequest, An IOCP based thread pool queue does not support directed "
                     "requests\n");
        return false;
    }
    {
        std::lock_guard lock(m_lock);
        if (!m_created) {
            AppLog().Log("CIOCPThreadPoolQueue::PostRequest, Failed in call to PostQueuedCompletionStatus, Error:%d\n",
                         6);
            return false;
        }
        m_requests.push_back(request);
    }
    m_ready.notify_one();
    return true;
}

bool CIOCPThreadPoolQueue::PostRequestWithoutLimitCheck(const CThreadPoolRequest& request)
{
    return PostRequest(request, 0);
}

bool CIOCPThreadPoolQueue::GetRequest(CThreadPoolRequest& request, int, unsigned waitMs)
{
    std::unique_lock lock(m_lock);
    // Close empties the deque as it clears m_created, so an empty deque after a successful wait
    // means a closed queue. The logged code tells the cases apart: 258 for a time-out, 735 for a
    // closed queue.
    if (!waitFor(m_ready, lock, waitMs, [this] { return !m_requests.empty() || !m_created; }) || m_requests.empty()) {
        AppLog().Log("CIOCPThreadPoolQueue::GetRequest, Failed while waiting for the item on the Q, Error:%d\n",
                     m_created ? 258 : 735);
        return false;
    }
    request = m_requests.front();
    request.m_Directed = false;
    request.m_ThreadIndex = -1;
    m_requests.pop_front();
    return true;
}

bool CIOCPThreadPoolQueue::IsCreated() const
{
    std::lock_guard lock(m_lock);
    return m_created;
}

void CIOCPThreadPoolQueue::Close()
{
    {
        std::lock_guard lock(m_lock);
        m_created = false;
        m_requests.clear();
    }
    m_ready.notify_all();
}

// ---- directed queue

bool CDirectedThreadPoolQueue::Create(int size)
{
    Close();
    if (size <= 0) {
        AppLog().Log("CDirectedThreadPoolQueue::Create, Failed to create a PostRequest semaphore, Error:%d\n", 87);
        return false;
    }
    std::lock_guard lock(m_lock);
    m_size = size;
    m_directedWaiting.assign(static_cast<std::size_t>(size), 0);
    m_undirectedWaiting = 0;
    m_created = true;
    return true;
}

// Undirected requests share one limit, while each worker has a limit of its own. With size 2, a
// worker with two directed requests waiting has no room for a third, yet an undirected request may
// still fit. The caller holds m_lock and has checked the index.
bool CDirectedThreadPoolQueue::hasRoom(const CThreadPoolRequest& request) const
{
    if (!request.m_Directed)
        return m_undirectedWaiting < m_size;
    return m_directedWaiting[static_cast<std::size_t>(request.m_ThreadIndex)] < m_size;
}

bool CDirectedThreadPoolQueue::PostRequest(const CThreadPoolRequest& request, unsigned waitMs)
{
    std::unique_lock lock(m_lock);
    if (request.m_Directed && (request.m_ThreadIndex < 0 || request.m_ThreadIndex >= m_size)) {
        AppLog().Log("CDirectedThreadPoolQueue::PostRequest, Failed while waiting for the Q to free up, Error:%d\n",
                     87);
        return false;
    }
    // m_created is tested before hasRoom because Close empties m_directedWaiting; a poster woken
    // by Close would otherwise index past its end.
    if (!waitFor(m_changed, lock, waitMs, [&] { return !m_created || hasRoom(request); }) || !m_created) {
        AppLog().Log("CDirectedThreadPoolQueue::PostRequest, Failed while waiting for the Q to free up, Error:%d\n",
                     258);
        return false;
    }
    // The next call takes m_lock itself and std::mutex is not recursive, so the lock must be given
    // up first.
    lock.unlock();
    return PostRequestWithoutLimitCheck(request);
}

bool CDirectedThreadPoolQueue::PostRequestWithoutLimitCheck(const CThreadPoolRequest& request)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_created || (request.m_Directed && (request.m_ThreadIndex < 0 || request.m_ThreadIndex >= m_size))) {
            AppLog().Log(
                "CDirectedThreadPoolQueue::PostRequestWithoutLimitCheck, Failed to release a semaphore, Error:%d\n",
                298);
            return false;
        }
        m_Requests.push_back(request);
        if (request.m_Directed)
            ++m_directedWaiting[static_cast<std::size_t>(request.m_ThreadIndex)];
        else
            ++m_undirectedWaiting;
    }
    // Posters and workers wait on the same condition variable and a directed request suits one
    // worker only, so a single notify could wake a thread that cannot use it.
    m_changed.notify_all();
    return true;
}

int CDirectedThreadPoolQueue::findDirected(int threadIndex) const
{
    for (std::size_t i = 0; i < m_Requests.size(); ++i)
        if (m_Requests[i].m_Directed && m_Requests[i].m_ThreadIndex == threadIndex)
            return static_cast<int>(i);
    return -1;
}

int CDirectedThreadPoolQueue::findUndirected() const
{
    for (std::size_t i = 0; i < m_Requests.size(); ++i)
        if (!m_Requests[i].m_Directed)
            return static_cast<int>(i);
    return -1;
}

bool CDirectedThreadPoolQueue::GetRequest(CThreadPoolRequest& request, int threadIndex, unsigned waitMs)
{
    std::unique_lock lock(m_lock);
    int found = -1;
    const bool ready = waitFor(m_changed, lock, waitMs, [&] {
        if (!m_created)
            return true;
        // The search runs afresh on each wake-up and the lock is held until the erase below, so
        // found stays a valid index. With an undirected request at index 0 and one directed to
        // worker 1 at index 1, worker 1 takes index 1 and worker 0 takes index 0.
        found = findDirected(threadIndex);
        if (found < 0)
            found = findUndirected();
        return found >= 0;
    });
    if (!ready || !m_created || found < 0) {
        AppLog().Log("CDirectedThreadPoolQueue::GetRequest, Failed while waiting for the item on the Q, Error:%d\n",
                     m_created ? 258 : 6);
        return false;
    }
    request = m_Requests[static_cast<std::size_t>(found)];
    m_Requests.erase(m_Requests.begin() + found);
    if (request.m_Directed)
        --m_directedWaiting[static_cast<std::size_t>(request.m_ThreadIndex)];
    else
        --m_undirectedWaiting;
    lock.unlock();
    m_changed.notify_all();
    return true;
}

bool CDirectedThreadPoolQueue::IsCreated() const
{
    std::lock_guard lock(m_lock);
    return m_created;
}

int CDirectedThreadPoolQueue::GetPendingCount() const
{
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_Requests.size());
}

std::vector<CThreadPoolRequest> CDirectedThreadPoolQueue::TakeAll()
{
    std::lock_guard lock(m_lock);
    std::vector<CThreadPoolRequest> all;
    all.swap(m_Requests);
    std::fill(m_directedWaiting.begin(), m_directedWaiting.end(), 0);
    m_undirectedWaiting = 0;
    return all;
}

void CDirectedThreadPoolQueue::Close()
{
    {
        std::lock_guard lock(m_lock);
        m_created = false;
        m_Requests.clear();
        m_directedWaiting.clear();
        m_undirectedWaiting = 0;
        m_size = 0;
    }
    m_changed.notify_all();
}

// ---- worker

CThreadPoolClient::~CThreadPoolClient()
{
    Join();
}

// The stop is raised in two forms: a flag for code that checks between waits, and an event for
// code that polls descriptors. The flag is set first, so a thread woken by the event already finds
// it.
void CThreadPoolClient::RequestStop()
{
    m_StopRequested.store(1);
    m_StopEvent.Set();
}

void CThreadPoolClient::ResetStop()
{
    m_StopRequested.store(0);
    m_StopEvent.Reset();
}

bool CThreadPoolClient::Run(const CThreadPoolRequest&)
{
    return false;
}

void CThreadPoolClient::Main()
{
    // The queue pointer is fetched once for the whole loop, so the pool must keep that queue alive
    // until this worker has been joined.
    CThreadPoolQueue* queue = m_Pool->GetQueue();
    for (;;) {
        CThreadPoolRequest request;
        if (!queue->GetRequest(request, m_ThreadIndex, kInfinite)) {
            // A closed queue has nothing more to give; retrying at once would only spin.
            if (!queue->IsCreated())
                return;
            continue;
        }
        if (request.m_Kind == REQUEST_QUIT || !Run(request))
            return;
    }
}

int CThreadPoolClient::ThreadBody()
{
    const bool ok = InitInstance();
    // Stored before m_initialised is raised, so that WaitInitialised reads this run's result.
    // ExitInstance runs even when InitInstance failed; only Main is skipped.
    m_InitResult.store(ok ? 1 : 0);
    {
        std::lock_guard lock(m_stateLock);
        m_initialised = true;
    }
    m_stateChanged.notify_all();
    if (ok)
        Main();
    return ExitInstance() ? 1 : 0;
}

// A suspended worker has a real thread, parked on m_resumed until Resume. On a restart the old
// thread must have been joined first, since assigning over a joinable std::thread ends the
// process.
void CThreadPoolClient::StartThread(bool suspended)
{
    {
        std::lock_guard lock(m_stateLock);
        m_resumed = !suspended;
        m_initialised = false;
    }
    m_ended.store(false);
    m_WorkerThread = std::thread([this] {
        {
            std::unique_lock lock(m_stateLock);
            m_stateChanged.wait(lock, [this] { return m_resumed; });
        }
        ThreadBody();
        m_ended.store(true);
    });
}

void CThreadPoolClient::Resume()
{
    {
        std::lock_guard lock(m_stateLock);
        m_resumed = true;
    }
    m_stateChanged.notify_all();
}

void CThreadPoolClient::Join()
{
    if (m_WorkerThread.joinable()) {
        Resume(); // a worker never resumed still has to end
        m_WorkerThread.join();
    }
}

// Blocks until ThreadBody has run InitInstance, so a worker started suspended needs a Resume first
// or this does not return.
bool CThreadPoolClient::WaitInitialised()
{
    std::unique_lock lock(m_stateLock);
    m_stateChanged.wait(lock, [this] { return m_initialised; });
    return m_InitResult.load() != 0;
}

// ---- pool

bool CThreadPoolServer::Start(const ClientFactory& client, const QueueFactory& queue, int poolSize, int queueSize,
                              bool createSuspended)
{
    // Ends an earlier run. It has to come before m_Lock is taken, because Stop locks that mutex
    // itself; the unlock ahead of the Stop further down is there for the same reason.
    Stop();
    auto created = queue ? queue() : nullptr;
    if (!created) {
        AppLog().Log("CThreadPoolServer::Start, Failed to create the queue\n");
        return false;
    }
    std::unique_lock lock(m_Lock);
    if (!created->Create(queueSize)) {
        AppLog().Log("CThreadPoolServer::Start, Failed to create the queue, Error:%d\n", 87);
        return false;
    }
    m_Queue = std::move(created);
    bool ok = true;
    for (int i = 0; i < poolSize; ++i) {
        auto worker = client ? client() : nullptr;
        if (!worker) {
            AppLog().Log(
                "CThreadPoolServer::Start, Failed to create client thread pool object for thread pool at index %d\n",
                i);
            ok = false;
            break;
        }
        // Both are set before the thread exists, because Main reads them without a lock.
        worker->m_Pool = this;
        worker->m_ThreadIndex = i;
        try {
            // Started parked, so that no worker takes a request before all have been created. If a
            // later one fails, Stop posts the quits and its Join resumes the parked workers so
            // that they can end.
            worker->StartThread(true);
        } catch (const std::system_error&) {
            AppLog().Log("CThreadPoolServer::Start, Failed to create worker thread for thread pool at index %d\n", i);
            ok = false;
            break;
        }
        m_Clients.push_back(std::move(worker));
    }
    lock.unlock();
    if (!ok) {
        Stop();
        return false;
    }
    if (!createSuspended)
        for (auto& worker : m_Clients)
            worker->Resume();
    return true;
}

void CThreadPoolServer::stopMonitor()
{
    {
        std::lock_guard lock(m_monitorLock);
        m_StopMonitor = true;
    }
    m_monitorWake.notify_all();
    if (m_MonitorThread.joinable())
        m_MonitorThread.join();
    std::lock_guard lock(m_monitorLock);
    m_StopMonitor = false;
}

void CThreadPoolServer::Stop()
{
    // The monitor may be restarting a worker under the pool lock: end it before taking that lock.
    SetMaxThreadClientLifetime(false, 0);
    std::lock_guard lock(m_Lock);
    if (!m_Clients.empty()) {
        for (auto& worker : m_Clients)
            worker->RequestStop();
        const bool directed = m_Queue->SupportsDirectedRequests();
        // One quit per worker, since Main returns after taking one. In the FIFO queue any worker
        // may take any quit; in the directed queue each has its own, taken ahead of undirected
        // requests still waiting.
        for (int i = 0; i < static_cast<int>(m_Clients.size()); ++i) {
            CThreadPoolRequest quit;
            quit.m_Kind = REQUEST_QUIT;
            quit.m_Directed = directed;
            quit.m_ThreadIndex = directed ? i : -1;
            m_Queue->PostRequest(quit, kInfinite);
        }
        for (auto& worker : m_Clients)
            worker->Join();
        m_Clients.clear();
    }
    m_Queue.reset();
    m_NextRecycleIndex = 0;
}

bool CThreadPoolServer::WaitForClientsInitialised()
{
    if (m_Clients.empty())
        return false;
    bool all = true;
    // WaitInitialised stands on the left of && so that it is called for every worker, even after
    // one has failed.
    for (auto& worker : m_Clients)
        all = worker->WaitInitialised() && all;
    return all;
}

bool CThreadPoolServer::SetMaxThreadClientLifetime(bool enable, unsigned minutes)
{
    // A running monitor must be joined before the settings it works from change and before
    // m_MonitorThread is assigned again.
    stopMonitor();
    m_RecycleEnabled = enable;
    m_LifetimeMinutes = minutes;
    if (!enable)
        return true;
    // Recycling ends one chosen worker, which takes a quit that no other worker can pick up.
    if (m_Queue == nullptr || !m_Queue->SupportsDirectedRequests()) {
        AppLog().Log("Recyclying of threads in the thread pool is not supported because the Queue does not support "
                     "directed requests\n");
        return false;
    }
    try {
        m_MonitorThread = std::thread([this] { MonitorRecycling(); });
    } catch (const std::system_error&) {
        AppLog().Log("CThreadPoolServer::SetMaxThreadClientLifetime, Failed to create worker thread for monitoring "
                     "thread in thread pool\n");
        m_RecycleEnabled = false;
        m_LifetimeMinutes = 0;
        return false;
    }
    return true;
}

std::chrono::milliseconds CThreadPoolServer::RecycleInterval()
{
    std::lock_guard lock(m_Lock);
    const auto workers = static_cast<std::uint64_t>(std::max<std::size_t>(m_Clients.size(), 1));
    // Widened to 64 bits before the multiplication, which would overflow 32 bits from 71583
    // minutes on. Sixty minutes and four workers give 3600000 / 4 = 900000 ms, a restart every 15
    // minutes. The minimum of one worker keeps the divisor from being zero.
    return std::chrono::milliseconds(std::uint64_t{m_LifetimeMinutes} * 60000 / workers);
}

int CThreadPoolServer::MonitorRecycling()
{
    const auto interval = RecycleInterval();
    for (;;) {
        bool stop;
        if (m_MonitorWaitForTesting) {
            stop = m_MonitorWaitForTesting(interval);
        } else {
            std::unique_lock lock(m_monitorLock);
            stop = m_monitorWake.wait_for(lock, interval, [this] { return m_StopMonitor; });
        }
        {
            std::lock_guard lock(m_monitorLock);
            stop = stop || m_StopMonitor;
        }
        if (stop)
            return 0;
        RecycleThread();
    }
}

bool CThreadPoolServer::RecycleThread()
{
    std::lock_guard lock(m_Lock);
    if (m_Clients.empty() || m_Queue == nullptr)
        return false;
    const int index = m_NextRecycleIndex;
    CThreadPoolClient* worker = m_Clients[static_cast<std::size_t>(index)].get();
    worker->RequestStop();
    // A worker that has already ended would not take the quit; left in the queue, it would end the
    // restarted thread.
    if (!worker->ThreadEnded()) {
        AppLog().Log("CThreadPoolServer::RecycleThread, Killing thread at index %d\n", index);
        CThreadPoolRequest quit;
        quit.m_Kind = REQUEST_QUIT;
        quit.m_Directed = true;
        quit.m_ThreadIndex = index;
        m_Queue->PostRequest(quit, kInfinite);
    }
    worker->Join();
    // Comes after Join, so that the old thread cannot miss the stop, and before StartThread, so
    // that the new one does not begin with a stop pending.
    worker->ResetStop();
    bool ok = true;
    try {
        worker->StartThread(false);
    } catch (const std::system_error&) {
        AppLog().Log("CThreadPoolServer::RecycleThread, Failed to create worker thread for thread pool at index %d\n",
                     index);
        ok = false;
    }
    // The turn moves on even when the restart failed; with three workers the order is 0, 1, 2, 0.
    m_NextRecycleIndex = (index + 1) % static_cast<int>(m_Clients.size());
    return ok;
}

} // namespace zxp::roam
