// zxpfsd: the folder-encryption filter service. Every process of the machine may open it; what a
// request may do is decided by the caller's kernel-reported identity.
#include "outside/devicelink/ServiceMain.h"
#include "outside/folderfilter/FilterProtocol.h"
#include "outside/folderfilter/FilterService.h"
#include "platform/Program.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpfsd", "usage: zxpfsd\n  The folder-encryption filter service: serves its device until SIGTERM or SIGINT.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 1)
        return zxp::platform::usageError(kProgram);
    zxp::folderfilter::FilterService service;
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::folderfilter::kFilterDeviceName);
    options.socketMode = 0666;
    return zxp::devicelink::runDeviceService(
        "zxpfsd", options,
        [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
}
