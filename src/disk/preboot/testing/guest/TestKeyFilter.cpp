// zxptestkeyfilter: the folder filter's device, served by the real filter service, with the test key
// in place of the console user's token. A test guest runs it beside the driver host, which asks it for
// a converted stick's key exactly as an installed host asks zxpfsd. Serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/DeviceServer.h"
#include "media/drive-detector/core/tests/TestKey.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/FilterService.h"

int main()
{
    namespace ff = zxp::folderfilter;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ff::FilterSeamsForTesting seams;
    seams.transform = [](uid_t, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                         std::uint64_t offset, std::span<std::uint8_t> data) {
        return zxp::rdd::testing::testKeyStream(keyId, subId, iv, offset, data);
    };
    seams.console = [] { return std::optional<uid_t>(::geteuid()); };
    ff::setFilterSeamsForTesting(seams);

    ff::FilterService service;
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(ff::kFilterDeviceName);
    zxp::devicelink::DeviceServer server(
        options, [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
    if (!server.start()) {
        std::fprintf(stderr, "zxptestkeyfilter: cannot serve %s\n", options.socketPath.c_str());
        return 1;
    }
    std::printf("zxptestkeyfilter: ready: %s\n", options.socketPath.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
