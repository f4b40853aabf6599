// zxpfsd: the folder-encryption filter service. Every process of the machine may open it; what a
// request may do is decided by the caller's kernel-reported identity.
#include <csignal>
#include <cstdio>

#include "outside/devicelink/DeviceServer.h"
#include "outside/folderfilter/FilterProtocol.h"
#include "outside/folderfilter/FilterService.h"

int main()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    zxp::folderfilter::FilterService service;
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::folderfilter::kFilterDeviceName);
    options.socketMode = 0666;
    zxp::devicelink::DeviceServer server(
        options, [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
    if (!server.start()) {
        std::fprintf(stderr, "zxpfsd: cannot serve %s\n", options.socketPath.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
