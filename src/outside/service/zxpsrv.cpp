// zxpsrv: the suite's machine service. Serves the service client library's requests to every
// process of the machine until SIGTERM or SIGINT; who asks is taken from the socket.
//
//     zxpsrv [--admin-group NAME] [--firmware-dir PATH]
//
// Members of the administrators' group (default "sudo", when the machine has it) may make the
// changes that need an administrator, as root and the service's own account may.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include "outside/devicelink/ServiceMain.h"
#include "outside/service/Service.h"
#include "outside/service/ServiceProtocol.h"

namespace {

std::optional<gid_t> groupByName(const std::string& name)
{
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

} // namespace

int main(int argc, char** argv)
{
    zxp::service::ServiceOptions options;
    options.owner = ::geteuid();
    std::string adminGroup = "sudo";
    bool groupGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--admin-group") == 0 && i + 1 < argc) {
            adminGroup = argv[++i];
            groupGiven = true;
        } else if (std::strcmp(argv[i], "--firmware-dir") == 0 && i + 1 < argc) {
            options.firmwareDir = argv[++i];
        } else {
            std::fputs("usage: zxpsrv [--admin-group NAME] [--firmware-dir PATH]\n", stderr);
            return 2;
        }
    }
    options.adminGroup = groupByName(adminGroup);
    if (!options.adminGroup && groupGiven) {
        std::fprintf(stderr, "zxpsrv: no group named %s\n", adminGroup.c_str());
        return 2;
    }

    zxp::service::Service service(options);
    zxp::devicelink::DeviceServerOptions serverOptions;
    serverOptions.socketPath = zxp::service::serviceSocketPath();
    serverOptions.socketMode = 0666; // every process of the machine; what it may do is decided per request
    // Each process of the suite keeps its handle open for as long as it runs.
    serverOptions.maxHandles = 1024;
    serverOptions.maxHandlesPerUser = 256;
    return zxp::devicelink::runDeviceService(
        "zxpsrv", serverOptions,
        [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
}
