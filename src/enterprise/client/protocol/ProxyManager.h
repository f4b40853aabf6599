#pragma once
// The enterprise client's gateway to its server: the proxy manager owns the update store and a
// worker thread that finishes queued follow-up work (the store's record that the server marked an
// update complete). Requests and the processing of their answers run on their callers' threads and
// report through one callback. Nothing here polls the server by itself.
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/client/protocol/UpdateStore.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace zxp::enterprise {

inline constexpr std::uint32_t kEsWorkstationCheckSkipped = 0x400B0050; // another session holds the check
inline constexpr std::uint32_t kEsTwoInitialUpdates = 0x400B0010;
inline constexpr std::uint32_t kEsBadAnswer = 1;
inline constexpr std::uint32_t kEsNotProcessed = 0xBAADC0DE;
inline constexpr std::uint32_t kEsMissingAttribute = 0xC00B000A;
inline constexpr std::uint32_t kEsEmptyAttribute = 0xC00B0003;
inline constexpr std::uint32_t kEsNoPayloadElement = 0xC00B001B;
inline constexpr std::uint32_t kEsBadChecksum = 0xC00B001A;
inline constexpr std::uint32_t kEsBadMagic = 0xC00B0019;
inline constexpr std::uint32_t kEsBadDigest = 0xC00B0018;
inline constexpr std::uint32_t kEsKeyFileRefused = 0xC00B001E;
inline constexpr std::uint32_t kEsStopWithReply = 0xC00B002F;
inline constexpr std::uint32_t kEsStopWithoutReply = 0xC00B0030;
inline constexpr std::uint32_t kEsSafeStartStop = 0x800B003F;

inline constexpr std::uint32_t kUpdateMagic = 0x456C111B;
inline constexpr std::uint32_t kInitialKeyFileMagic = 0x4E4B4F54; // "TOKN"
inline constexpr std::uint32_t kStatusRecordMagic = 0x48950BB7;
inline constexpr std::uint32_t kEnrolmentReplyMagic = 0x4ADD64AB;
inline constexpr std::uint32_t kEnrolmentShortMagic = 0x00D576A5;
inline constexpr std::size_t kReplyHeaderSize = 85;
inline constexpr std::size_t kStatusRecordFixed = 238;

class CZXPEnterpriseProxyManager;
struct CEnterpriseProxyCallbackItem;

// A plain status record: the fixed part (status, key-block area left zero), the 85-byte reply
// header and the reply data after it.
std::vector<std::uint8_t> BuildStatusRecord(std::uint32_t replyStatus, std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> data);
using EPMCallback = std::uint32_t (*)(CEnterpriseProxyCallbackItem& item);

struct CEnterpriseProxyWorkItem
{
    static constexpr std::uint32_t kGuidValid = 0x1;
    static constexpr std::uint32_t kRequestItem = 0x2;
    static constexpr std::uint32_t kMarkComplete = 0x4;

    std::uint64_t id = 0;
    std::uint32_t kind = 0;
    std::uint32_t flags = 0;
    std::string answer;
    std::string statusText;
    CZXPEnterpriseProxyManager* manager = nullptr;
    EPMCallback callback = nullptr;
    void* context = nullptr;
    std::string companyKey; // at most 50 characters
    std::uint32_t userId = 0;
    std::uint32_t enrolmentIndex = 0;
    std::uint32_t workstationNumber = 0;
    WorkstationGuid guid{};
    std::uint32_t replyResult = 0;
    std::uint32_t replyCommand = 0;
    std::string enrolmentCode; // at most 42 characters; wiped with the item
    std::string messageId;     // at most 36 characters

    CEnterpriseProxyWorkItem() = default;
    CEnterpriseProxyWorkItem(const CEnterpriseProxyWorkItem&) = default;
    CEnterpriseProxyWorkItem& operator=(const CEnterpriseProxyWorkItem&) = default;
    ~CEnterpriseProxyWorkItem() { secureWipe(enrolmentCode.data(), enrolmentCode.size()); }
    const WorkstationGuid* Guid() const { return (flags & kGuidValid) ? &guid : nullptr; }
    // At most 36 characters, so an over-long id never overruns the record's field.
    void SetMessageId(std::string_view text) { messageId = std::string(text.substr(0, 36)); }
};

struct CEnterpriseProxyCallbackItem
{
    std::uint64_t itemId = 0;
    void* context = nullptr;
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t kind = 0;
    std::uint32_t updateType = 0; // kind 0: the notice code
    std::span<const std::uint8_t> payload;
    std::uint32_t result = 0;
    std::string strResponse;
    std::string messageId;
    std::string payloadText;
    CEnterpriseProxyWorkItem* item = nullptr;
    std::uint8_t handled = 0;
    std::function<void()> postStep;
};

// Notice codes of kind-0 notices.
inline constexpr std::uint32_t kNoticeSingleBegins = 0;
inline constexpr std::uint32_t kNoticeFailed = 1;
inline constexpr std::uint32_t kNoticeListBegins = 2;

// The machine-wide lock around each workstation check: an flock on a file in a folder only root
// may enter, so no other account can hold it to stall the checks. The service takes it for the
// clients of the sessions (`WorkstationTurn` below); the file is made when it is missing.
class WorkstationLock
{
public:
    static std::filesystem::path DefaultPath();
    explicit WorkstationLock(std::filesystem::path path = DefaultPath()) : m_path(std::move(path)) {}
    ~WorkstationLock() { Release(); }
    WorkstationLock(const WorkstationLock&) = delete;
    WorkstationLock& operator=(const WorkstationLock&) = delete;
    // False when the lock is still held by someone else at the end of the wait, or when the file
    // can be neither opened nor made.
    bool Acquire(std::chrono::milliseconds wait);
    void Release();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

// A workstation check's turn taken elsewhere (the service holds the lock for its caller): called
// with true to take the turn without waiting (0 = taken), with false to give it back.
using WorkstationTurn = std::function<std::uint32_t(bool take)>;

class CZXPEnterpriseProxyManager
{
public:
    // Told once, by the constructor, that the process has no log: the manager then runs without
    // logging.
    using MissingLogNotice = std::function<void()>;

    explicit CZXPEnterpriseProxyManager(const std::filesystem::path& storePath = DefaultStorePath(),
                                        CommitHook hook = {}, const MissingLogNotice& noLog = {});
    virtual ~CZXPEnterpriseProxyManager();
    CZXPEnterpriseProxyManager(const CZXPEnterpriseProxyManager&) = delete;
    CZXPEnterpriseProxyManager& operator=(const CZXPEnterpriseProxyManager&) = delete;

    // 0, or 0xC00B0001 when the worker thread does not start. A remote session (the probe says so)
    // does without the workstation lock.
    std::uint32_t Configure(std::u16string_view server, std::u16string_view subDirectory, bool secure,
                            std::uint32_t port);
    CEnterpriseProxyDatabase& Store() { return *m_store; }
    const ServerSettings& Server() const { return m_server; }
    void SetProxySettings(const ClientProxySettings* proxy) { m_proxy = proxy; }
    // Who is asked for proxy credentials when the proxy refuses the configured ones; set before the
    // first request, asked on the requesting thread.
    void SetProxyCredentialPrompt(ProxyCredentialPrompt prompt) { m_proxyPrompt = std::move(prompt); }
    // The prompt of one request: the credentials the user gave last, once, before the user is asked
    // again, so that one login serves this link's later requests. Empty without a prompt.
    ProxyCredentialPrompt RequestPrompt();
    void SetWorkstationLock(std::filesystem::path path, std::chrono::milliseconds wait);
    // The turn through the service in place of the lock file; the wait stays the lock's.
    void SetWorkstationTurn(WorkstationTurn turn) { m_turn = std::move(turn); }
    // Asked by Configure: a remote session takes no turn at the workstation lock.
    void SetRemoteSessionProbe(std::function<bool()> probe) { m_remoteProbe = std::move(probe); }
    bool UsesWorkstationLock() const { return m_useLock; }
    // Seals enrolment replies (which carry the workstation key) in place of the client: the whole
    // plain status record and the message id in, the encrypted record out.
    using EnrolmentSealer = std::function<std::uint32_t(std::vector<std::uint8_t>& record, std::string_view messageId)>;
    void SetEnrolmentSealer(EnrolmentSealer sealer) { m_enrolmentSealer = std::move(sealer); }
    static std::uint64_t NewItemId();

    // Requests.
    std::uint32_t SendRequest(std::string_view endpoint, const std::string& body, std::string* answer);
    std::uint32_t GetInitialKeyFile(std::string_view companyKey, std::string_view enrolmentCode, std::uint32_t userId,
                                    std::uint32_t enrolmentIndex, const WorkstationGuid* guid, EPMCallback callback,
                                    void* context);
    std::uint32_t GetWorkstationUpdates(std::string_view companyKey, const WorkstationGuid* guid, EPMCallback callback,
                                        void* context);
    std::uint32_t GetUpdatesForUser(std::string_view companyKey, std::uint32_t userId, const WorkstationGuid* guid,
                                    EPMCallback callback, void* context);
    std::uint32_t MarkUpdateAsComplete(std::string_view companyKey, std::string_view messageId);
    std::uint32_t ResendStatusReply(std::string_view companyKey, std::uint32_t userId, std::uint32_t workstationNumber,
                                    std::string_view messageId, std::string_view statusText,
                                    const WorkstationGuid* guid, std::int64_t timestamp);

    // Answers.
    std::uint32_t ProcessSingleUpdate(CEnterpriseProxyWorkItem& item);
    std::uint32_t ProcessUpdate(CEnterpriseProxyWorkItem& item);
    std::uint32_t CheckUpdateProcessed(bool guidFlag, std::string_view messageId, CEnterpriseProxyWorkItem& item);
    std::uint32_t ResendPendingStatusReplies(std::string_view companyKey, const WorkstationGuid* guid);

    // Status replies. The header is the 85-byte reply header; data may be empty.
    std::uint32_t SendStatusReply(std::string_view companyKey, std::uint32_t userId, std::uint32_t workstationNumber,
                                  std::string_view messageId, std::uint32_t replyStatus,
                                  std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
                                  const WorkstationGuid* guid, EPMCallback callback, void* context, std::string* reply,
                                  bool markComplete);
    std::uint32_t RecordStatusReplySent(CEnterpriseProxyWorkItem& item);

    // The worker.
    void Queue(CEnterpriseProxyWorkItem item);
    // Tests: the worker thread fails to start.
    static void FailWorkerStartForTesting(bool fail);
    // Tests: called by the worker after it took an item, before processing it.
    void SetWorkerHookForTesting(std::function<void(const CEnterpriseProxyWorkItem&)> hook)
    {
        m_workerHook = std::move(hook);
    }

private:
    void WorkerLoop();
    void StopWorker();
    std::uint32_t ProcessWorkItem(CEnterpriseProxyWorkItem& item);
    void RaiseFailure(CEnterpriseProxyWorkItem& item, std::uint32_t result);

    std::unique_ptr<CEnterpriseProxyDatabase> m_store;
    ServerSettings m_server;
    const ClientProxySettings* m_proxy = nullptr;
    ProxyCredentialPrompt m_proxyPrompt;
    std::mutex m_proxyLoginLock;
    std::u16string m_proxyLoginUser;
    SecureBuffer m_proxyLoginPassword; // UTF-8; only while this link lasts
    bool m_proxyLoginGiven = false;
    std::filesystem::path m_lockPath = WorkstationLock::DefaultPath();
    std::chrono::milliseconds m_lockWait = std::chrono::minutes(10);
    WorkstationTurn m_turn;
    std::function<bool()> m_remoteProbe;
    bool m_useLock = true;

    std::thread m_worker;
    std::mutex m_listLock;
    std::condition_variable m_workEvent;
    std::deque<CEnterpriseProxyWorkItem> m_work;
    bool m_workSignalled = false;
    bool m_stop = false;
    std::function<void(const CEnterpriseProxyWorkItem&)> m_workerHook;
    EnrolmentSealer m_enrolmentSealer;
};

} // namespace zxp::enterprise
