// zxpcryptcored: serves the crypto-core device to every process of the machine until it is told
// to stop. Each open handle has its own session and contexts.
#include "outside/cryptcore/CryptCoreEngine.h"
#include "outside/devicelink/ServiceMain.h"

int main()
{
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::cryptcore::kCryptCoreDeviceName);
    options.socketMode = 0666; // every sender of the suite, whoever runs it
    return zxp::devicelink::runDeviceService("zxpcryptcored", options, zxp::cryptcore::makeCryptCoreSession);
}
