#pragma once
// The agent's socket side: accepts connections of the same user (the kernel's peer credentials),
// and of root for transforms only; serves each on its own thread, and streams token events to
// subscribed connections.
#include "clients/zxpapi/Protocol.h"
#include "clients/zxpapi/TokenAgent.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace zxp::zxpapi {

class EventHub : public EventSink
{
public:
    struct Subscriber
    {
        Subscriber();
        ~Subscriber();
        std::mutex mutex;
        std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
        bool overflowed = false;
        int wakeFd = -1;
    };

    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& s);
    void tokenEvent(std::uint32_t serial, std::uint32_t event) override;

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscriber>> m_subscribers;
};

class AgentServer
{
public:
    AgentServer(TokenAgent& agent, EventHub& hub);
    ~AgentServer();

    // Binds the socket (mode 0600 in the 0700 runtime folder). The caller holds the agent's lock
    // file, so whatever socket is there is stale.
    std::error_code listen(const std::filesystem::path& socketPath);
    // Serves until stop(), a signal on signalFd, a Shutdown request, or until the socket is no
    // longer ours (the runtime folder went away with the session).
    void run(int signalFd);
    void stop();

private:
    enum class Peer
    {
        Owner,    // this agent's own user: every operation
        Root,     // root, when the agent is another user's: Hello and Encrypt only
        Stranger, // anyone else: not served
    };
    static Peer peerOf(int fd);
    void serve(int fd, Peer peer);
    bool dispatch(int fd, protocol::Message& request, Peer peer);
    void streamEvents(int fd);
    bool socketStillOurs() const;

    TokenAgent& m_agent;
    EventHub& m_hub;
    std::filesystem::path m_socketPath;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint64_t m_socketDev = 0, m_socketIno = 0;

    std::mutex m_connMutex;
    std::condition_variable m_connDone;
    std::set<int> m_connections;
    std::atomic<bool> m_stopping{false};
};

} // namespace zxp::zxpapi
