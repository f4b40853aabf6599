#pragma once
// The serving side of a device stand-in: a listening socket, one thread per open handle, and one
// session object per handle that lives exactly as long as the peer keeps it open, so that
// anything a process registered goes away with the process.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "devices/devicelink/DeviceLink.h"

namespace zxp::devicelink {

// Who holds the handle, as the kernel reports it for the socket (never taken from a packet).
struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class DeviceSession
{
public:
    virtual ~DeviceSession() = default;
    // Serves one request. `reply.error` non-zero makes the caller's device call fail.
    virtual void handle(std::uint32_t code, std::span<const std::uint8_t> payload, DeviceReply& reply) = 0;
};

struct DeviceServerOptions
{
    std::filesystem::path socketPath;
    unsigned socketMode = 0666; // who may open the device at all
    unsigned maxHandles = 256;  // across all peers
    unsigned maxHandlesPerUser = 64;
    int idleTimeoutMs = -1; // -1: a handle may stay open and quiet for ever
};

class DeviceServer
{
public:
    using SessionFactory = std::function<std::unique_ptr<DeviceSession>(const PeerCredentials&)>;

    DeviceServer(DeviceServerOptions options, SessionFactory factory);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Binds the socket (replacing a stale one) and starts accepting. False when it cannot.
    bool start();
    void stop();

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    void reap();

    DeviceServerOptions m_options;
    SessionFactory m_factory;
    int m_listenFd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::map<uid_t, unsigned> m_perUser;
};

} // namespace zxp::devicelink
