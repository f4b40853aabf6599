#pragma once
// Connected loopback TCP pairs, and clients of a server on loopback, for the reader's tests.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zxp::roam::testing {

// {client end, server end}; -1s when the loopback cannot be used.
inline std::pair<int, int> loopbackPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return {-1, -1};
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(listener);
        ::close(client);
        return {-1, -1};
    }
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {client, server};
}

inline void sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A connection to 127.0.0.1:port; -1 when refused.
inline int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes the connection or the time runs out.
inline std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd one{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0)
            return out;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

inline std::string roundTrip(std::uint16_t port, const std::string& bytes)
{
    const int fd = connectTo(port);
    sendAll(fd, bytes);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

// Clients that start a request line and never finish it: `quiet` of them send "GET /" and
// nothing more, `drip` of them add one byte every `gap`. A thread of their own holds them until
// the server has closed every one or `limit` has passed, whichever comes first; Join waits for that.
class SlowClients
{
public:
    SlowClients(std::uint16_t port, int quiet, int drip, std::chrono::milliseconds gap, std::chrono::milliseconds limit)
    {
        for (int i = 0; i < quiet + drip; ++i) {
            const int fd = connectTo(port);
            if (fd < 0)
                continue;
            sendAll(fd, "GET /");
            m_fds.push_back({fd, i >= quiet});
        }
        m_deadline = std::chrono::steady_clock::now() + limit;
        m_thread = std::thread([this, gap] { hold(gap); });
    }
    ~SlowClients()
    {
        Join();
        for (const auto& c : m_fds)
            ::close(c.fd);
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    int Connected() const { return static_cast<int>(m_fds.size()); }
    // The limit has not passed: whatever was answered until now was answered while the slow
    // clients were still trying.
    bool WithinLimit() const { return std::chrono::steady_clock::now() < m_deadline; }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // After Join: the connections the server closed (the others were still open at the limit).
    int ClosedByServer() const { return m_closed; }

private:
    struct Held
    {
        int fd;
        bool drips;
        bool closed = false;
    };

    void hold(std::chrono::milliseconds gap)
    {
        const auto deadline = m_deadline;
        auto nextDrip = std::chrono::steady_clock::now() + gap;
        while (m_closed < Connected() && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds;
            for (const auto& c : m_fds)
                fds.push_back({c.fd, static_cast<short>(c.closed ? 0 : POLLIN), 0});
            ::poll(fds.data(), fds.size(), 50);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (m_fds[i].closed || fds[i].revents == 0)
                    continue;
                char buffer[512];
                // An error page or nothing: either way the server is done with the connection
                // once it reads as closed.
                if (::recv(m_fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    m_fds[i].closed = true;
                    ++m_closed;
                }
            }
            if (std::chrono::steady_clock::now() >= nextDrip) {
                nextDrip += gap;
                for (const auto& c : m_fds)
                    if (c.drips && !c.closed)
                        sendAll(c.fd, "a");
            }
        }
    }

    std::vector<Held> m_fds;
    int m_closed = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

inline std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

} // namespace zxp::roam::testing
