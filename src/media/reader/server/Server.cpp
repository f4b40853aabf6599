/*
 * Runs a loopback HTTP listener on its own thread and passes accepted connections to a worker
 * pool. Start creates the thread and sleeps until markReady reports the outcome, which
 * ListenSocketFunction reaches either directly or through listenerFailed. The thread then polls
 * the listening socket together with a stop event, and serveAccepted checks which local user owns
 * each client before queuing it. Stop sets the event and joins the thread, which shuts the pool
 * down on its way out. m_Lock serialises Start, Stop and Wait, while m_readyLock guards only the
 * start-up handshake.
 */
#include "media/reader/server/Server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "formats/reader/DiagnosticLog.h"
#include "media/reader/server/Client.h"
#include "media/reader/server/Pages.h"

namespace zxp::roam {

CW3MFCServerSettings::CW3MFCServerSettings() : m_ServerName("Zentrox+ Roam"), m_AllowedPeerUids{::geteuid()} {}

// m_ClientClass is not set here, so the caller has to supply it before Start. The queue choice and
// pool size keep their defaults.
CW3MFCServerSettings ReaderServerSettings(CW3MFCMimeManager* mimeManager)
{
    CW3MFCServerSettings settings;
    settings.m_Port = 0;
    settings.m_BindToAddress = true;
    settings.m_Address = "127.0.0.1";
    settings.m_IdleTimeout = 100000;
    settings.m_WriteTimeout = 10000;
    settings.m_KeepAlive = true;
    settings.m_DnsLookup = false;
    settings.m_BasicAuthentication = false;
    settings.m_NTLMAuthentication = false;
    settings.m_MimeManager = mimeManager;
    return settings;
}

CW3MFCDirectedThreadPoolQueue::~CW3MFCDirectedThreadPoolQueue()
{
    // Close has to run from this destructor: once the base destructor runs, a virtual call no
    // longer reaches this override, and the waiting connections would not be deleted.
    Close();
}

void CW3MFCDirectedThreadPoolQueue::Close()
{
    // Only REQUEST_CLIENT requests carry an AcceptedConnection, stored as a bare pointer by
    // serveAccepted, so the cast is valid for that kind alone. They are taken out before the base
    // class closes the queue.
    for (const auto& request : TakeAll())
        if (request.m_Kind == REQUEST_CLIENT)
            delete static_cast<AcceptedConnection*>(request.m_Data);
    CDirectedThreadPoolQueue::Close();
}

// Both ends of a loopback connection can have a row in the table; the server's own row has the two
// addresses the other way round and doesn't match. Returns false and leaves uid untouched when no
// row fits or the table can't be opened.
bool LookUpPeerUid(const sockaddr_in& peer, const sockaddr_in& local, uid_t& uid, const std::string& table)
{
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, owner = 0;
        // The kernel prints each address as the 32-bit value of its network-order bytes, so it
        // compares with s_addr as it is; ports are in host order.
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u", &localAddress, &localPort,
                        &remoteAddress, &remotePort, &owner) != 5)
            continue;
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port)) {
            uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

bool LoopbackBindAddress(const std::string& text, in_addr& address)
{
    // The name is never resolved: a changed hosts file must not move the server off the loopback.
    if (text.empty() || text == "localhost") {
        address.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

CW3MFCServer::CW3MFCServer()
    : m_Page302(pages::k302), m_Page400(pages::k400), m_Page401(pages::k401), m_Page403(pages::k403),
      m_Page404(pages::k404), m_Page415(pages::k415), m_Page500(pages::k500), m_PageDeleted(pages::kDeleted)
{}

CW3MFCServer::~CW3MFCServer()
{
    // A std::thread destroyed while still joinable ends the process, so the listener is joined
    // here even if nobody called Stop.
    Stop();
}

std::string CW3MFCServer::GetErrorPage(int status) const
{
    switch (status) {
    case 302:
        return m_Page302;
    case 400:
        return m_Page400;
    case 401:
        return m_Page401;
    case 403:
        return m_Page403;
    case 404:
        return m_Page404;
    case 415:
        return m_Page415;
    // A status with no page of its own, such as 503, gets the 500 page.
    default:
        return m_Page500;
    }
}

void CW3MFCServer::OnError(const std::string& text)
{
    AppLog().Log("%s\n", text.c_str());
}

// The settings are kept by pointer and both read and written by the listener thread, so they must
// outlive the run.
bool CW3MFCServer::Start(CW3MFCServerSettings* settings)
{
    std::lock_guard lock(m_Lock);
    // A run that ended by itself, for example after a failed bind, leaves a joinable thread
    // behind, and assigning over one would end the process. The stop event is reset only after
    // this join, so an old listener can't miss its signal.
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();
    m_Settings = settings;
    m_Listening = false;
    m_StopListener.Reset();
    {
        // Cleared before the new thread exists; otherwise the wait below could be satisfied by the
        // previous run's flag.
        std::lock_guard ready(m_readyLock);
        m_ListenerReady = false;
    }
    m_LastError.clear();
    m_BindFailed = false;
    try {
        m_ListenerThread = std::thread([this] { ListenSocketFunction(); });
    } catch (const std::system_error&) {
        OnError("CW3MFCServer::Start, Failed to create listener thread, please check settings");
        // Returns before the wait, because without a thread nobody would ever call markReady.
        return false;
    }
    std::unique_lock ready(m_readyLock);
    // The predicate covers a listener that reported before this wait began, as well as spurious
    // wake-ups.
    m_readyChanged.wait(ready, [this] { return m_ListenerReady; });
    return m_Listening;
}

bool CW3MFCServer::Stop()
{
    // Set before taking m_Lock: Wait holds that lock while it joins the listener, so taking the
    // lock first would leave both calls blocked.
    m_StopListener.Set();
    std::lock_guard lock(m_Lock);
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();
    return true;
}

// Returns true at once if the listener has already ended but was not joined yet, as after a failed
// start. After a Stop there is nothing left to join and the result is false.
bool CW3MFCServer::Wait()
{
    std::lock_guard lock(m_Lock);
    if (m_ListenerThread.joinable()) {
        m_ListenerThread.join();
        return true;
    }
    OnError("CW3MFCServer::Wait, HTTP server is not running, so no need to wait");
    return false;
}

void CW3MFCServer::markReady()
{
    {
        // Changing the flag under the lock keeps the notification from falling between Start's
        // check of the predicate and its sleep.
        std::lock_guard ready(m_readyLock);
        m_ListenerReady = true;
    }
    m_readyChanged.notify_all();
}

// Each early return of ListenSocketFunction goes through here, or Start would wait forever.
// markReady comes last, so m_LastError is complete and the pool stopped when Start returns.
void CW3MFCServer::listenerFailed(const std::string& text)
{
    m_LastError = text;
    OnError(text);
    // Unlike a half-started server that keeps its workers until it is destroyed, nothing is left
    // running after a failed start.
    m_ThreadPool.Stop();
    markReady();
}

void CW3MFCServer::ListenSocketFunction()
{
    CW3MFCServerSettings& settings = *m_Settings;
    char text[160];
    const QueueFactory queue = settings.m_UseIOCPQueue
                                   ? QueueFactory([] { return std::make_unique<CIOCPThreadPoolQueue>(); })
                                   : QueueFactory([] { return std::make_unique<CW3MFCDirectedThreadPoolQueue>(); });
    if (!m_ThreadPool.Start(settings.m_ClientClass, queue, settings.m_PoolSize, settings.m_PoolSize, true)) {
        std::snprintf(text, sizeof text, "ListenSocketFunction, Failed to create thread pool, GetLastError:%d", 8);
        listenerFailed(text);
        return;
    }
    for (int i = 0; i < m_ThreadPool.GetClientCount(); ++i) {
        // The server pointer is set before Resume, so a resumed worker already has it.
        if (auto* client = dynamic_cast<CW3MFCClient*>(m_ThreadPool.GetClient(i)))
            client->m_Server = this;
        m_ThreadPool.GetClient(i)->Resume();
    }
    if (!m_ThreadPool.SetMaxThreadClientLifetime(settings.m_RecycleThreads, settings.m_ThreadLifetime)) {
        std::snprintf(text, sizeof text,
                      "ListenSocketFunction, Failed in call to m_ThreadPool.SetMaxThreadClientLifetime, Error:%d", 50);
        listenerFailed(text);
        return;
    }
    in_addr bindAddress{};
    if (!LoopbackBindAddress(settings.m_BindToAddress ? settings.m_Address : std::string(), bindAddress)) {
        std::snprintf(text, sizeof text,
                      "ListenSocketFunction, Refusing to bind to an address outside the loopback network, Error:%d",
                      WSAEINVAL);
        listenerFailed(text);
        return;
    }
    CWSocket listener;
    try {
        listener.Create(false);
    } catch (const CWSocketException& e) {
        std::snprintf(text, sizeof text, "ListenSocketFunction, Failed to create server socket, Error:%d", e.m_Error);
        listenerFailed(text);
        return;
    }
    try {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings.m_Port);
        address.sin_addr = bindAddress;
        listener.Bind(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } catch (const CWSocketException& e) {
        std::snprintf(text, sizeof text, "ListenSocketFunction, Failed to bind server socket, Error:%d", e.m_Error);
        // Set before listenerFailed, whose markReady lets Start return to a caller that may read
        // it.
        m_BindFailed = true;
        listenerFailed(text);
        return;
    }
    // The system's choice is known only after the bind, and it is stored before markReady so that
    // the caller can read it once Start returns. Since m_Port is then no longer 0, another Start
    // with the same settings asks for that same port.
    if (settings.m_Port == 0) {
        try {
            listener.GetSockName(settings.m_Address, settings.m_Port);
        } catch (const CWSocketException&) {
        }
    }
    try {
        // The listening socket is made non-blocking because a client can vanish between poll and
        // accept; a blocking accept would then hold the thread and keep it from seeing the stop
        // event.
        listener.Listen(SOMAXCONN);
        ::fcntl(listener.GetHandle(), F_SETFL, ::fcntl(listener.GetHandle(), F_GETFL) | O_NONBLOCK);
    } catch (const CWSocketException& e) {
        std::snprintf(text, sizeof text, "ListenSocketFunction, Failed to listen on server socket, Error:%d",
                      e.m_Error);
        listenerFailed(text);
        return;
    }
    m_Listening = true;
    markReady();

    for (;;) {
        pollfd fds[2] = {{m_StopListener.fd(), POLLIN, 0}, {listener.GetHandle(), POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        // An interrupted poll leaves nothing to read in revents, so the loop simply polls again.
        if (n < 0)
            continue;
        // The stop event is looked at first and wins when both are ready. Otherwise one connection
        // is accepted per turn, and poll reports at once if more are waiting.
        if ((fds[0].revents & POLLIN) != 0)
            break;
        if ((fds[1].revents & POLLIN) != 0)
            serveAccepted(listener);
    }
    // Runs on the listener thread, so Stop's join returns only after the pool's Stop has returned.
    m_ThreadPool.Stop();
    listener.Close();
}

// Until the request is posted the unique_ptr owns the connection, so each early return destroys
// it.
void CW3MFCServer::serveAccepted(CWSocket& listener)
{
    char text[160];
    auto connection = std::make_unique<AcceptedConnection>();
    try {
        listener.Accept(connection->m_Socket, connection->m_ClientAddress);
    } catch (const CWSocketException& e) {
        // WSAEWOULDBLOCK only means that the client was gone before the accept, so it isn't
        // reported.
        if (e.m_Error != WSAEWOULDBLOCK) {
            std::snprintf(text, sizeof text,
                          "ListenSocketFunction, An error occurred accepting a client connection, Error:%d", e.m_Error);
            OnError(text);
        }
        return;
    }
    // Another local user's program must not reach the drive through the loopback: the owner of the
    // client's end is looked up before any worker sees the connection.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    uid_t owner = 0;
    const auto& allowed = m_Settings->m_AllowedPeerUids;
    // The accepted socket's own name supplies the server's end for the table lookup. A failure to
    // find the owner is treated like a foreign owner: the connection is dropped, with the same
    // message.
    if (::getsockname(connection->m_Socket.GetHandle(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        !LookUpPeerUid(connection->m_ClientAddress, local, owner) ||
        std::find(allowed.begin(), allowed.end(), owner) == allowed.end()) {
        char peer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &connection->m_ClientAddress.sin_addr, peer, sizeof peer);
        std::snprintf(text, sizeof text, "ListenSocketFunction, Closed a connection from %s:%u of another user", peer,
                      static_cast<unsigned>(ntohs(connection->m_ClientAddress.sin_port)));
        OnError(text);
        return;
    }
    CThreadPoolRequest request;
    request.m_Data = connection.get();
    CThreadPoolQueue* queue = m_ThreadPool.GetQueue();
    if (queue == nullptr || !queue->PostRequest(request, kInfinite)) {
        std::snprintf(text, sizeof text,
                      "ListenSocketFunction, An error occurred posted the request to the thread pool, Error:%d", 6);
        OnError(text);
        return;
    }
    // release only forgets the pointer and doesn't touch the object, which a fast worker may
    // already have deleted.
    connection.release(); // the worker that takes the request owns it now
    ++m_queued;
}

// Prints the values as they stand at the call: for port 0 the real port and address show only
// after a successful start has written them back.
void LogServerSettings(const CW3MFCServerSettings& s)
{
    auto& log = AppLog();
    log.Log("Listening for incoming connections on port %d\n", s.m_Port);
    if (s.m_DnsLookup)
        log.Log("Reverse DNS lookups will be performed on client requests\n");
    if (s.m_BindToAddress)
        log.Log("Binding to local address: %s\n", s.m_Address.c_str());
    log.Log("Client idle timeout: %d ms\n", static_cast<int>(s.m_IdleTimeout));
    log.Log("Client write timeout: %d ms\n", static_cast<int>(s.m_WriteTimeout));
    log.Log("Request head timeout: %u ms\n", s.m_Limits.headTimeout);
    log.Log("Configured Server Name: %s\n", s.m_ServerName.c_str());
    log.Log("Thread pool size: %d\n", s.m_PoolSize);
    if (s.m_RecycleThreads)
        log.Log("Threads in the thread pool will be recycled every %d minute(s)\n",
                static_cast<int>(s.m_ThreadLifetime));
    log.Log(s.m_UseIOCPQueue ? "Using IOCP Thread pool queue\n" : "Using Directed Thread pool queue\n");
    if (s.m_KeepAlive)
        log.Log("Using Keep Alives\n");
    if (s.m_AutoExpire)
        log.Log("Reponses will be marked with an immediate \"Expires\" header\n");
    log.Log(s.m_AllowAnonymous ? "Anonymous Connections allowed\n" : "Anonymous Connections are not allowed\n");
    if (s.m_BasicAuthentication)
        log.Log("Basic Authentication allowed\n");
    if (s.m_NTLMAuthentication)
        log.Log("NTLM Authentication allowed\n");
    log.Log(s.m_Passthrough ? "Passthrough Authentication will be allowed\n"
                            : "Passthrough Authentication is not allowed\n");
}

} // namespace zxp::roam
