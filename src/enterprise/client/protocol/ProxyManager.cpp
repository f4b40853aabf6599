// The manager's life, its worker thread, the workstation lock and the requests.
#include "enterprise/client/protocol/ProxyManager.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsRequests.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "platform/Environment.h"
#include "platform/text/Text.h"

#include <atomic>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

// Shared by the whole process: it affects Configure on each manager until it is cleared again.
std::atomic<bool> g_failWorkerStart{false};
// Incremented before use, so the first id handed out is 1. Being atomic, it lets requests on
// different threads draw ids without a lock.
std::atomic<std::uint64_t> g_itemIds{0};
// Stands in for the proxy settings in SendRequest when the manager has none.
const ClientProxySettings kDirect{};

// Runs at the top of each request method, before a body is built or a lock is taken, so a key that
// is too long has no side effects beyond the log line.
bool keyFits(std::string_view companyKey)
{
    if (companyKey.size() <= kMaxCompanyKey)
        return true;
    LogPrintf(u"Company key longer than %u characters: nothing is sent\n", static_cast<unsigned>(kMaxCompanyKey));
    return false;
}

// Polls the turn until it is had or the wait is over.
bool takeTurn(const WorkstationTurn& turn, std::chrono::milliseconds wait)
{
    // The steady clock keeps the wait unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Tried before the deadline is looked at, so a wait of zero still gets one attempt. With a
        // wait of 120 ms the attempts fall at about 0, 50, 100 and 150 ms, so the call can overrun
        // by roughly one sleep.
        if (turn(true) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

std::filesystem::path WorkstationLock::DefaultPath()
{
    return platform::placePath(platform::Place::MachineState) / "locks" / "zxploy-workstation.lock";
}

bool WorkstationLock::Acquire(std::chrono::milliseconds wait)
{
    // Closes a descriptor left from an earlier Acquire, which would otherwise leak and keep its
    // lock.
    Release();
    // A missing file is made, not taken for "no lock": without it two sessions would check at once.
    std::error_code ec;
    // create_directories returns true only when it made something, so a directory that already
    // exists keeps its mode. An error is not reported here; it shows up as a failing open below.
    if (std::filesystem::create_directories(m_path.parent_path(), ec))
        ::chmod(m_path.parent_path().c_str(), 0700);
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC matters because a
    // flock belongs to the open file: a started program that inherited the descriptor would keep
    // the lock held after Release.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Non-blocking, so that the deadline can be kept. Any failure counts as busy and is tried
        // again until then.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Closes the descriptor, so after a failed Acquire the object is back in its unlocked state.
    Release();
    return false;
}

// Can be called at any time, also without a lock held, because -1 marks that nothing is open. The
// file itself stays on disk: removing it could let two sessions hold locks on different files of
// the same name.
void WorkstationLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd); // releases the flock with it
        m_fd = -1;
    }
}

// Prepares the store and the log but starts no thread; the worker first runs after Configure. The
// store's directory is made before the store is constructed on that path. noLog is called only
// when the process has no log.
CZXPEnterpriseProxyManager::CZXPEnterpriseProxyManager(const std::filesystem::path& storePath, CommitHook hook,
                                                       const MissingLogNotice& noLog)
{
    std::error_code ec;
    std::filesystem::create_directories(storePath.parent_path(), ec);
    m_store = std::make_unique<CEnterpriseProxyDatabase>(storePath, std::move(hook));
    if (CDeployLog* log = processLog()) {
        log->WriteSeparator();
        log->Printf(u"Started ZXPLoy2 - Proxy Manager\n");
    } else if (noLog) {
        noLog();
    }
}

CZXPEnterpriseProxyManager::~CZXPEnterpriseProxyManager()
{
    LogPrintf(u"Stopping CEnterpriseProxyThread @ %p\n", static_cast<void*>(this));
    // Must come before the members are destroyed: the worker uses them through this, and
    // destroying a thread that is still joinable ends the process.
    StopWorker();
    LogPrintf(u"Stopped ZXPLoy2 - Proxy Manager\n");
}

void CZXPEnterpriseProxyManager::FailWorkerStartForTesting(bool fail)
{
    g_failWorkerStart = fail;
}

std::uint64_t CZXPEnterpriseProxyManager::NewItemId()
{
    return ++g_itemIds;
}

void CZXPEnterpriseProxyManager::SetWorkstationLock(std::filesystem::path path, std::chrono::milliseconds wait)
{
    // Both values are read by the next GetWorkstationUpdates; a check already under way keeps the
    // path it started with.
    m_lockPath = std::move(path);
    m_lockWait = wait;
}

std::uint32_t CZXPEnterpriseProxyManager::Configure(std::u16string_view server, std::u16string_view subDirectory,
                                                    bool secure, std::uint32_t port)
{
    m_server.server = server;
    m_server.subDirectory = subDirectory;
    m_server.secure = secure;
    m_server.port = port;
    // The lock is given up only when a probe is set and reports a remote session; without a probe
    // it is used.
    m_useLock = !(m_remoteProbe && m_remoteProbe());
    // The old worker has to be joined before m_worker is assigned below, since assigning over a
    // joinable thread ends the process.
    StopWorker();
    {
        std::lock_guard guard(m_listLock);
        // StopWorker leaves both flags set. Without this reset the new worker would wake at once,
        // see the stop and return.
        m_stop = false;
        m_workSignalled = false;
    }
    // Without a worker no acknowledgement would ever reach the store: that is a failure.
    try {
        // Throws the same type that std::thread uses when it cannot start, so a test goes through
        // the real failure path.
        if (g_failWorkerStart)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        m_worker = std::thread([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
        LogPrintf(u"Failed to create CEnterpriseProxyThread\n");
        return kEsFailed;
    }
    LogPrintf(u"Created CEnterpriseProxyThread @ %p\n", static_cast<void*>(this));
    LogPrintf(u"           Server: %s\n", m_server.server.c_str());
    LogPrintf(u"   Server Sub Dir: %s\n", m_server.subDirectory.c_str());
    LogPrintf(u"             Port: %d\n", static_cast<int>(port));
    LogPrintf(u"Secure Connection: %s\n", secure ? u"TRUE" : u"FALSE");
    if (!m_useLock)
        LogPrintf(u"Remote session: workstation checks take no workstation lock\n");
    return kEsOk;
}

// Ends the worker and waits for it. An idle worker leaves without touching the list, while one
// that is already draining works through the remaining items first, because it looks at m_stop
// only when it next wakes. It must not be called on the worker itself, for instance from a
// callback, since a thread cannot join itself.
void CZXPEnterpriseProxyManager::StopWorker()
{
    // No worker was started, or it has already been joined, so a second stop does nothing.
    if (!m_worker.joinable())
        return;
    {
        std::lock_guard guard(m_listLock);
        // Both flags are needed: the wait condition looks only at m_workSignalled, and m_stop then
        // tells the woken worker to leave.
        m_stop = true;
        m_workSignalled = true;
    }
    m_workEvent.notify_all();
    m_worker.join();
    std::lock_guard guard(m_listLock);
    m_work.clear(); // items still queued at a stop are discarded
}

void CZXPEnterpriseProxyManager::Queue(CEnterpriseProxyWorkItem item)
{
    {
        std::lock_guard guard(m_listLock);
        m_work.push_back(std::move(item));
        // The flag stays set until the worker sees it, so an item queued while the worker is busy
        // is not missed even though the notification finds nobody waiting.
        m_workSignalled = true;
    }
    m_workEvent.notify_one();
}

// Sleeps until signalled, then empties the list before sleeping again, so three items queued
// during one long one need a single wake-up. An item added just after the list was found empty
// sets the flag again, and the next wait returns at once.
void CZXPEnterpriseProxyManager::WorkerLoop()
{
    for (;;) {
        {
            std::unique_lock guard(m_listLock);
            m_workEvent.wait(guard, [this] { return m_workSignalled; });
            m_workSignalled = false;
            // The stop is tested at each wake-up, before the list is drained.
            if (m_stop)
                return;
        }
        for (;;) {
            CEnterpriseProxyWorkItem item;
            {
                // Held only while an item is taken out. Processing runs without it, so a hook or
                // callback may call Queue without deadlocking.
                std::lock_guard guard(m_listLock);
                if (m_work.empty())
                    break;
                item = std::move(m_work.front());
                m_work.pop_front();
            }
            // Runs before the test below, so the hook also sees items that are then skipped.
            if (m_workerHook)
                m_workerHook(item);
            // Such an item is dropped without processing and without a failure notice.
            if (item.answer.empty() || item.manager == nullptr)
                continue;
            const std::uint32_t result = ProcessWorkItem(item);
            // The callback runs on the worker thread here, unlike the request methods, which raise
            // failures on their caller's thread.
            if (result != 0 && item.callback != nullptr)
                RaiseFailure(item, result);
        }
    }
}

std::uint32_t CZXPEnterpriseProxyManager::ProcessWorkItem(CEnterpriseProxyWorkItem& item)
{
    // Only queued items come through here. The request methods that fetch updates call
    // ProcessSingleUpdate or ProcessUpdate directly, while kind 4 is what MarkUpdateAsComplete
    // queues. An unlisted kind counts as success, so it raises no notice.
    switch (item.kind) {
    case 1:
        return ProcessSingleUpdate(item);
    case 2:
    case 3:
        return ProcessUpdate(item);
    case 4:
        m_store->MarkDone(item.messageId);
        return 0;
    case 6:
        return RecordStatusReplySent(item);
    default:
        return 0;
    }
}

// Calls the callback synchronously. The caller must have checked that it is not null, as each call
// in this code does.
void CZXPEnterpriseProxyManager::RaiseFailure(CEnterpriseProxyWorkItem& item, std::uint32_t result)
{
    CEnterpriseProxyCallbackItem notice;
    notice.itemId = item.id;
    notice.context = item.context;
    notice.kind = 0;
    notice.updateType = kNoticeFailed;
    notice.result = result;
    // Points at the caller's own item, which is often a local variable, so the callback must not
    // keep the pointer after it returns.
    notice.item = &item;
    notice.messageId = item.messageId;
    item.callback(notice);
}

std::uint32_t CZXPEnterpriseProxyManager::SendRequest(std::string_view endpoint, const std::string& body,
                                                      std::string* answer)
{
    // A new prompt is made for each request, which gives each one its own single try of the
    // remembered login. answer may be null when the caller has no use for the reply.
    return SendRequestWithRetry(m_server, m_proxy != nullptr ? *m_proxy : kDirect, endpoint, body, answer,
                                RequestPrompt());
}

// Builds the function that supplies a proxy login. Its first call within a request gives the
// remembered login, if there is one; a further call goes to m_proxyPrompt, so a login that did not
// help is not offered again in that request. The result holds this and must not outlive the
// manager.
ProxyCredentialPrompt CZXPEnterpriseProxyManager::RequestPrompt()
{
    if (!m_proxyPrompt)
        return {};
    // Shared, so copies of the returned function agree on whether the remembered login was already
    // used.
    auto offered = std::make_shared<bool>(false);
    return [this, offered](std::u16string& user, SecureBuffer& password) {
        {
            std::lock_guard guard(m_proxyLoginLock);
            if (!*offered && m_proxyLoginGiven) {
                *offered = true;
                user = m_proxyLoginUser;
                password = SecureBuffer(m_proxyLoginPassword.data(), m_proxyLoginPassword.size());
                return true;
            }
        }
        *offered = true;
        // Called without the lock, so a prompt that stays open does not hold up other requests
        // reading the remembered login.
        if (!m_proxyPrompt(user, password))
            return false;
        std::lock_guard guard(m_proxyLoginLock);
        // Remembered as soon as it is given, before it is known to work. A later answer to the
        // prompt replaces it.
        m_proxyLoginUser = user;
        m_proxyLoginPassword = SecureBuffer(password.data(), password.size());
        m_proxyLoginGiven = true;
        return true;
    };
}

// Fetches and processes the key file on the calling thread without using the queue. A failed
// request is only returned, while a failure in processing is both passed to the callback and
// returned.
std::uint32_t CZXPEnterpriseProxyManager::GetInitialKeyFile(std::string_view companyKey, std::string_view enrolmentCode,
                                                            std::uint32_t userId, std::uint32_t enrolmentIndex,
                                                            const WorkstationGuid* guid, EPMCallback callback,
                                                            void* context)
{
    if (!keyFits(companyKey))
        return kEsTooLong;
    std::string answer;
    const std::uint32_t result =
        SendRequest(kEndpointUpdates, InitialKeyFileBody(companyKey, userId, enrolmentIndex), &answer);
    if (result != 0) {
        LogPrintf(u"Failed to get initial keyfile for 0x%X:0x%X : 0x%X\n", userId, enrolmentIndex, result);
        return result;
    }
    CEnterpriseProxyWorkItem item;
    item.id = NewItemId();
    item.kind = 1;
    item.answer = std::move(answer);
    item.manager = this;
    item.callback = callback;
    item.context = context;
    // The message id is built from the user and the enrolment index instead of being taken from
    // the reply.
    item.SetMessageId(EnrolmentId(userId, enrolmentIndex));
    item.companyKey = companyKey;
    item.userId = userId;
    item.enrolmentIndex = enrolmentIndex;
    if (guid != nullptr) {
        item.guid = *guid;
        item.flags |= CEnterpriseProxyWorkItem::kGuidValid;
    }
    // 42 characters is also the longest code DecryptInitialKeyFilePayload accepts. A longer one is
    // not stored in the item.
    if (enrolmentCode.size() <= 42)
        item.enrolmentCode = enrolmentCode;
    item.flags |= CEnterpriseProxyWorkItem::kRequestItem;
    const std::uint32_t processed = ProcessSingleUpdate(item);
    if (processed != 0 && callback != nullptr)
        RaiseFailure(item, processed);
    return processed;
}

// Lets one session at a time check for this workstation, from the request to the end of
// processing, so callbacks run while the lock or turn is held. A check that cannot get its turn in
// time returns without calling the callback.
std::uint32_t CZXPEnterpriseProxyManager::GetWorkstationUpdates(std::string_view companyKey,
                                                                const WorkstationGuid* guid, EPMCallback callback,
                                                                void* context)
{
    if (!keyFits(companyKey))
        return kEsTooLong;
    // Only names the file; nothing is locked until Acquire.
    WorkstationLock lock(m_lockPath);
    const bool turnTaken = m_useLock && m_turn && takeTurn(m_turn, m_lockWait);
    // When m_turn is set it replaces the file lock entirely, and Acquire is not called. With
    // m_useLock false neither is asked and the check goes ahead.
    if (m_useLock && (m_turn ? !turnTaken : !lock.Acquire(m_lockWait))) {
        LogPrintf(u"Workstation check skipped: another session holds it\n");
        return kEsWorkstationCheckSkipped;
    }
    std::string answer;
    std::uint32_t result = SendRequest(kEndpointWorkstationUpdates, WorkstationUpdatesBody(companyKey, guid), &answer);
    if (result != 0) {
        LogPrintf(u"Failed to get workstation updates for %S : 0x%X\n",
                  guid != nullptr ? FormatWorkstationGuidNarrow(*guid, false).c_str() : "", result);
    } else {
        CEnterpriseProxyWorkItem item;
        item.id = NewItemId();
        item.kind = 3;
        item.answer = std::move(answer);
        item.manager = this;
        item.callback = callback;
        item.context = context;
        item.companyKey = companyKey;
        if (guid != nullptr) {
            item.guid = *guid;
            item.flags |= CEnterpriseProxyWorkItem::kGuidValid;
        }
        item.flags |= CEnterpriseProxyWorkItem::kRequestItem;
        result = ProcessUpdate(item);
        if (result != 0 && callback != nullptr)
            RaiseFailure(item, result);
    }
    // Does nothing when the turn was used or no lock was needed.
    lock.Release();
    // Given back only if it was taken here, so another session's turn is not ended by mistake.
    if (turnTaken)
        (void)m_turn(false);
    LogPrintf(u"GetWorkstationUpdates : %x\n", result);
    return result;
}

// Works like the workstation check but takes no lock or turn. The return value covers the request
// alone; a failure in processing reaches the caller through the callback.
std::uint32_t CZXPEnterpriseProxyManager::GetUpdatesForUser(std::string_view companyKey, std::uint32_t userId,
                                                            const WorkstationGuid* guid, EPMCallback callback,
                                                            void* context)
{
    if (!keyFits(companyKey))
        return kEsTooLong;
    std::string answer;
    std::uint32_t result = SendRequest(kEndpointUpdates, UserUpdatesBody(companyKey, userId, guid), &answer);
    if (result == 0) {
        CEnterpriseProxyWorkItem item;
        item.id = NewItemId();
        item.kind = 2;
        item.answer = std::move(answer);
        item.manager = this;
        item.callback = callback;
        item.context = context;
        item.companyKey = companyKey;
        item.userId = userId;
        if (guid != nullptr) {
            item.guid = *guid;
            item.flags |= CEnterpriseProxyWorkItem::kGuidValid;
        }
        item.flags |= CEnterpriseProxyWorkItem::kRequestItem;
        const std::uint32_t processed = ProcessUpdate(item);
        if (processed != 0 && callback != nullptr)
            RaiseFailure(item, processed);
    }
    LogPrintf(u"GetUpdatesForUser : %x\n", result);
    return result;
}

// Tells the server first and changes the store only once that request has succeeded. The store's
// part is queued for the worker, so a return of 0 does not mean the message is marked there yet.
std::uint32_t CZXPEnterpriseProxyManager::MarkUpdateAsComplete(std::string_view companyKey, std::string_view messageId)
{
    if (!keyFits(companyKey))
        return kEsTooLong;
    std::string answer;
    const std::uint32_t result = SendRequest(kEndpointMarkComplete, MarkCompleteBody(companyKey, messageId), &answer);
    if (result != 0)
        return result;
    CEnterpriseProxyWorkItem item;
    item.id = NewItemId();
    item.kind = 4;
    item.answer = std::move(answer);
    item.manager = this;
    item.companyKey = companyKey;
    item.SetMessageId(messageId);
    Queue(std::move(item));
    return 0;
}

// Sends the status again and returns the request's result. Nothing is queued, and the reply is not
// asked for.
std::uint32_t CZXPEnterpriseProxyManager::ResendStatusReply(std::string_view companyKey, std::uint32_t userId,
                                                            std::uint32_t workstationNumber, std::string_view messageId,
                                                            std::string_view statusText, const WorkstationGuid* guid,
                                                            std::int64_t timestamp)
{
    if (!keyFits(companyKey))
        return kEsTooLong;
    // Zero stands for the current time; any other value is sent as given, so a resent status can
    // keep its original time.
    if (timestamp == 0)
        timestamp = GetUnixTime();
    return SendRequest(kEndpointSendStatus,
                       StatusBody(companyKey, userId, guid, workstationNumber, messageId, statusText, timestamp),
                       nullptr);
}

} // namespace zxp::enterprise
