/*
 * Starts a tinyproxy child process on a loopback port and stops it again. The constructor picks
 * the port, writes the configuration, forks and then polls listening() until the proxy accepts
 * connections.
 */
#include "platform/http/testing/Tinyproxy.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::testing {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

Tinyproxy::Tinyproxy(const std::filesystem::path& folder, int serverPort)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // Port 0 let the kernel choose; the number is read back and the socket closed so that the
    // proxy can bind to it.
    m_port = ntohs(a.sin_port);
    ::close(s);
    const std::filesystem::path conf = folder / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 20\nAllow 127.0.0.1\n"
                        << "BasicAuth " << kUser << " " << kPassword << "\nConnectPort " << serverPort
                        << "\nUser nobody\nGroup nogroup\nLogLevel Critical\n";
    m_pid = ::fork();
    if (m_pid == 0) {
        ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 100 tries 50 ms apart, about 5 seconds; the constructor returns either way, so callers
    // check listening().
    for (int i = 0; i < 100 && !listening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Tinyproxy::~Tinyproxy()
{
    // After a failed fork m_pid is -1, which kill() would take as every process it may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool Tinyproxy::listening() const
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(m_port);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace zxp::testing
