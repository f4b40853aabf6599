// zxpcryptcored: serves the crypto-core device to every process of the machine until it is told
// to stop. Each open handle has its own session and contexts.
#include <csignal>
#include <cstdio>

#include "outside/cryptcore/CryptCoreEngine.h"
#include "outside/devicelink/DeviceLink.h"
#include "outside/devicelink/DeviceServer.h"

int main()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::cryptcore::kCryptCoreDeviceName);
    options.socketMode = 0666; // every sender of the suite, whoever runs it
    zxp::devicelink::DeviceServer server(options, zxp::cryptcore::makeCryptCoreSession);
    if (!server.start()) {
        std::fprintf(stderr, "zxpcryptcored: cannot serve %s\n", options.socketPath.c_str());
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}
