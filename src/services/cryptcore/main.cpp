// zxpcryptcored: serves the crypto-core device to every process of the machine until it is told
// to stop. Each open handle has its own session and contexts.
//
//     zxpcryptcored                          serve
//     zxpcryptcored --store-workstation-pair  read 128 hex digits (key, then value B) from standard
//                                            input and store them sealed as the workstation-key pair
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/HexDigits.h"
#include "clients/cryptcore/CryptCoreEngine.h"
#include "clients/cryptcore/CryptCoreSettings.h"
#include "clients/errortext/ResultText.h"
#include "devices/devicelink/ServiceMain.h"
#include "platform/Program.h"
#include "platform/SecureBuffer.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpcryptcored",
    "usage: zxpcryptcored                          serve the crypto-core device until SIGTERM or SIGINT\n"
    "       zxpcryptcored --store-workstation-pair  read 128 hex digits (key, then value B) from standard\n"
    "                                              input and store them sealed as the workstation-key pair\n"};

// Read from standard input, never from the command line, where every user could see it.
int storePair()
{
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    zxp::SecureBuffer pair(64);
    const bool ok = line.size() == 128 && zxp::decodeHexBytes(line.data(), pair.data(), 64);
    zxp::secureWipe(line.data(), line.size());
    if (!ok) {
        std::fputs("zxpcryptcored: expected 128 hexadecimal digits on standard input\n", stderr);
        return 2;
    }
    const auto status = zxp::cryptcore::storeWorkstationKeyPair(
        std::span<const std::uint8_t, 32>(pair.data(), 32), std::span<const std::uint8_t, 32>(pair.data() + 32, 32));
    if (status != 0) {
        std::fprintf(stderr, "zxpcryptcored: the workstation-key pair could not be stored: %s\n",
                     zxp::errortext::describeResult(static_cast<std::uint32_t>(status)).c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc == 2 && std::strcmp(argv[1], "--store-workstation-pair") == 0)
        return storePair();
    if (argc != 1)
        return zxp::platform::usageError(kProgram);
    zxp::devicelink::DeviceServerOptions options;
    options.socketPath = zxp::devicelink::devicePath(zxp::cryptcore::kCryptCoreDeviceName);
    options.socketMode = 0666; // every sender of the suite, whoever runs it
    return zxp::devicelink::runDeviceService("zxpcryptcored", options, zxp::cryptcore::makeCryptCoreSession);
}
