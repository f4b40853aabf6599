/*
 * Runs one device server for the life of the process: the calling thread only starts it, waits for
 * a stop signal and stops it, and a start that fails ends the program with status 1.
 */
#include "outside/devicelink/ServiceMain.h"

#include <csignal>
#include <cstdio>

#include <pthread.h>

namespace zxp::devicelink {

int runDeviceService(const char* programName, const DeviceServerOptions& options, DeviceServer::SessionFactory factory)
{
    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DeviceServer server(options, std::move(factory));
    if (!server.start()) {
        std::fprintf(stderr, "%s: cannot serve %s\n", programName, options.socketPath.c_str());
        return 1;
    }
    int signal = 0;
    // A signal that came during start is still pending, so the wait ends at once.
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}

} // namespace zxp::devicelink
