#include "devices/devicelink/DeviceServer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/ByteOrder.h"
#include "platform/SecureBuffer.h"
#include "platform/file/Folders.h"

namespace zxp::devicelink {
namespace {

constexpr int kWriteTimeoutMs = 120000;

} // namespace

struct DeviceServer::Connection
{
    int fd = -1;
    PeerCredentials peer;
    std::thread thread;
    std::atomic<bool> done{false};
};

DeviceServer::DeviceServer(DeviceServerOptions options, SessionFactory factory)
    : m_options(std::move(options)), m_factory(std::move(factory))
{}

DeviceServer::~DeviceServer()
{
    stop();
}

bool DeviceServer::start()
{
    // Every account must reach the folder whatever the umask; the socket's own mode decides who connects.
    if (zxp::makeFolders(m_options.socketPath.parent_path(), 0755))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = m_options.socketPath.string();
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // A socket left by a service that died is replaced; anything else at that path is not ours.
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return false;
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // Bind under a private mode and widen it afterwards, so nobody connects before the mode holds.
    const mode_t old = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old);
    if (!bound || ::chmod(path.c_str(), m_options.socketMode) != 0 || ::listen(fd, 64) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    m_listenFd = fd;
    m_stopping = false;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void DeviceServer::stop()
{
    if (m_listenFd < 0)
        return;
    m_stopping = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard guard(m_lock);
        connections.swap(m_connections);
    }
    for (auto& c : connections) {
        ::shutdown(c->fd, SHUT_RDWR);
        if (c->thread.joinable())
            c->thread.join();
        ::close(c->fd);
    }
    ::close(m_listenFd);
    ::unlink(m_options.socketPath.c_str());
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listenFd = -1;
    m_wake[0] = m_wake[1] = -1;
    m_perUser.clear();
}

void DeviceServer::reap()
{
    std::lock_guard guard(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            if (--m_perUser[(*it)->peer.uid] == 0)
                m_perUser.erase((*it)->peer.uid);
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceServer::acceptLoop()
{
    while (!m_stopping) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, 1000);
        reap();
        if (n <= 0 || (fds[1].revents & POLLIN) != 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->peer = {cred.pid, cred.uid, cred.gid};
        std::lock_guard guard(m_lock);
        // One user cannot use up the device for everybody else.
        if (m_connections.size() >= m_options.maxHandles || m_perUser[cred.uid] >= m_options.maxHandlesPerUser) {
            if (m_perUser[cred.uid] == 0)
                m_perUser.erase(cred.uid);
            ::close(fd);
            continue;
        }
        ++m_perUser[cred.uid];
        m_connections.push_back(connection);
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

void DeviceServer::serve(std::shared_ptr<Connection> connection)
{
    std::unique_ptr<DeviceSession> session = m_factory(connection->peer);
    std::vector<std::uint8_t> payload;
    DeviceReply reply;
    while (session && !m_stopping) {
        std::uint8_t header[8];
        if (!readAll(connection->fd, header, sizeof(header), m_options.idleTimeoutMs, m_wake[0]))
            break;
        const std::uint32_t code = loadLe32(header);
        const std::uint32_t length = loadLe32(header + 4);
        if (length > kMaxPayload)
            break; // a peer out of step with the protocol loses its handle
        if (length > payload.capacity()) {
            // Growing moves the bytes; the old block may still hold an earlier request's secrets.
            payload.resize(payload.capacity());
            secureWipe(payload.data(), payload.size());
            std::vector<std::uint8_t>().swap(payload);
            payload.reserve(length);
        }
        payload.resize(length);
        if (!readAll(connection->fd, payload.data(), length, kWriteTimeoutMs, m_wake[0]))
            break;
        reply.error = 0;
        reply.data.clear();
        reply.descriptor.reset();
        session->handle(code, payload, reply);
        const bool handOver = reply.descriptor.valid();
        storeLe32(header, reply.error);
        storeLe32(header + 4, static_cast<std::uint32_t>(reply.data.size()) | (handOver ? kReplyCarriesDescriptor : 0));
        const bool sent = reply.data.size() <= kMaxPayload && writeAll(connection->fd, header, 8, kWriteTimeoutMs) &&
                          writeAll(connection->fd, reply.data.data(), reply.data.size(), kWriteTimeoutMs) &&
                          (!handOver || sendDescriptor(connection->fd, reply.descriptor.get(), kWriteTimeoutMs));
        // The peer has its own copy now; this process keeps none.
        reply.descriptor.reset();
        // Requests and answers may carry keys and plaintext.
        secureWipe(payload.data(), payload.size());
        secureWipe(reply.data.data(), reply.data.size());
        if (!sent)
            break;
    }
    session.reset();
    // The peer learns at once that its handle is gone; the socket itself is closed when the accept
    // loop reaps the connection, which may be a poll interval later.
    ::shutdown(connection->fd, SHUT_RDWR);
    connection->done = true;
}

} // namespace zxp::devicelink
