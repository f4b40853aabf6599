#pragma once
// The reader's local HTTP server: a listener thread that accepts connections on the loopback address
// and queues each to the worker pool, where a worker of the settings' client class serves the whole
// conversation. The server itself never reads a request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

#include "media/reader/server/Socket.h"
#include "media/reader/server/ThreadPool.h"
#include "media/reader/server/Wait.h"

namespace zxp::roam {

class CW3MFCMimeManager;

struct CW3MFCServerSettings
{
    CW3MFCServerSettings();
    virtual ~CW3MFCServerSettings() = default;

    std::uint16_t m_Port = 80; // 0: the system picks one, written back here
    bool m_BindToAddress = false;
    // "localhost" or a dotted address in 127.0.0.0/8; written back after a start on port 0.
    std::string m_Address;
    unsigned m_IdleTimeout = 900000;
    std::string m_ServerName;
    ClientFactory m_ClientClass;
    int m_PoolSize = 30;
    bool m_DnsLookup = false;
    unsigned m_WriteTimeout = 10000;
    bool m_RecycleThreads = false;
    unsigned m_ThreadLifetime = 120;
    CW3MFCMimeManager* m_MimeManager = nullptr;
    bool m_UseIOCPQueue = true;
    bool m_KeepAlive = true;
    bool m_AutoExpire = false;
    bool m_AllowAnonymous = true;
    bool m_BasicAuthentication = false;
    bool m_NTLMAuthentication = false;
    bool m_Passthrough = false;
    // Local users whose connections are served; anyone else's are closed before a worker sees them.
    // Default: the user the server runs as.
    std::vector<uid_t> m_AllowedPeerUids;
    RequestLimits m_Limits;
};

// The values the reader runs its server with: the first free port on 127.0.0.1 (an address, never a
// name to resolve), 100 s of idleness and 10 s per send before a connection is dropped, a request
// head whole within the limits' time (a few seconds), keep-alive on, no reverse lookups, no
// authentication schemes, and the given content-type table.
CW3MFCServerSettings ReaderServerSettings(CW3MFCMimeManager* mimeManager);

// What the listener hands to a worker: the client's address, the socket of the connection and when
// it was accepted (its first head's time counts from then, the wait in the queue included).
struct AcceptedConnection
{
    sockaddr_in m_ClientAddress{};
    CW3MFCSocket m_Socket;
    std::chrono::steady_clock::time_point m_AcceptedAt = std::chrono::steady_clock::now();
};

// The directed queue the server uses when workers are recycled: connections still waiting when it
// is closed are freed with it.
class CW3MFCDirectedThreadPoolQueue final : public CDirectedThreadPoolQueue
{
public:
    ~CW3MFCDirectedThreadPoolQueue() override;
    void Close() override;
};

// The owner of the loopback connection between local and peer (both as accept and getsockname
// give them), from a /proc/net/tcp table: the row whose local address is the peer's.
bool LookUpPeerUid(const sockaddr_in& peer, const sockaddr_in& local, uid_t& uid,
                   const std::string& table = "/proc/net/tcp");

// The address the server may bind: 127.0.0.1 for "localhost" or an empty text, a dotted address
// only inside 127.0.0.0/8.
bool LoopbackBindAddress(const std::string& text, in_addr& address);

class CW3MFCServer
{
public:
    CW3MFCServer();
    virtual ~CW3MFCServer();
    CW3MFCServer(const CW3MFCServer&) = delete;
    CW3MFCServer& operator=(const CW3MFCServer&) = delete;

    // Blocks until the listener listens (true) or has failed (false; m_LastError says why and
    // m_BindFailed tells a port held elsewhere from other failures).
    virtual bool Start(CW3MFCServerSettings* settings);
    virtual bool Stop();
    virtual bool Wait();
    virtual void OnError(const std::string& text);
    std::string GetDeletedPage() const { return m_PageDeleted; }
    std::string GetErrorPage(int status) const;
    CW3MFCServerSettings* GetSettings() const { return m_Settings; }
    CThreadPoolServer& GetThreadPool() { return m_ThreadPool; }
    // Connections handed to the pool since the start.
    unsigned long QueuedConnections() const { return m_queued.load(); }

    std::string m_LastError;
    bool m_BindFailed = false;

protected:
    virtual void ListenSocketFunction();

private:
    void listenerFailed(const std::string& text);
    void markReady();
    void serveAccepted(CWSocket& listener);

    std::thread m_ListenerThread;
    std::mutex m_Lock;
    std::mutex m_readyLock;
    std::condition_variable m_readyChanged;
    bool m_ListenerReady = false;
    EventFd m_StopListener;
    bool m_Listening = false;
    std::atomic<unsigned long> m_queued{0};
    CW3MFCServerSettings* m_Settings = nullptr;
    CThreadPoolServer m_ThreadPool;
    std::string m_Page302, m_Page400, m_Page401, m_Page403, m_Page404, m_Page415, m_Page500, m_PageDeleted;
};

// The settings as the log shows them at start-up.
void LogServerSettings(const CW3MFCServerSettings& settings);

} // namespace zxp::roam
