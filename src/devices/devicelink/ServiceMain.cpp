/*
 * Runs a device service from start to clean stop. The stop signals are blocked first, so the
 * server's threads inherit the mask; the main thread then starts the server, reports readiness and
 * sleeps in sigwait. A signal wakes it, the stop is announced, and the server is stopped before
 * the exit status is returned. Reports to the service manager are best effort: their result is
 * ignored.
 */
#include "devices/devicelink/ServiceMain.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zxp::devicelink {

bool notifyServiceManager(std::string_view state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // A name that fills sun_path completely is refused, so a path keeps a zero after it from the
    // cleared structure.
    if (length >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0'; // an abstract name: no terminating zero counts
    // "/run/a" counts 7 bytes with its zero, "@abc" counts 4; a longer size would make trailing
    // zeros part of the abstract name.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

int runDeviceService(const char* programName, const DeviceServerOptions& options, DeviceServer::SessionFactory factory)
{
    sigset_t stopSignals = blockStopSignals();

    DeviceServer server(options, std::move(factory));
    if (!server.start()) {
        std::fprintf(stderr, "%s: cannot serve %s\n", programName, options.socketPath.c_str());
        return 1;
    }
    // Units that wait for this one start only once its socket takes requests.
    (void)notifyServiceManager("READY=1");
    int signal = 0;
    // A signal that came during the start is still pending, so it is taken here and not lost.
    sigwait(&stopSignals, &signal);
    (void)notifyServiceManager("STOPPING=1");
    server.stop();
    return 0;
}

} // namespace zxp::devicelink
