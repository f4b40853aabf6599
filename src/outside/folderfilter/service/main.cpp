// zxpfsd: the folder-encryption filter service. Every process of the machine may open it; what a
// request may do is decided by the caller's kernel-reported identity.
#include "outside/devicelink/ServiceMain.h"
#include "outside/folderfilter/FilterProtocol.h"
#include "outside/folderfilter/FilterService.h"

int main()
{
    zxp::folderfilter::FilterService service;
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::folderfilter::kFilterDeviceName);
    options.socketMode = 0666;
    return zxp::devicelink::runDeviceService(
        "zxpfsd", options,
        [&service](const zxp::devicelink::PeerCredentials& peer) { return service.makeSession(peer); });
}
