// zxpconsole: the suite's command-line front door while the tray program is not there yet.
#include "platform/Environment.h"

#include <cstdio>
#include <string_view>

using namespace zxp::platform;

int main(int argc, char** argv)
{
    std::string_view cmd = argc > 1 ? argv[1] : "places";
    if (cmd == "places") {
        std::printf("machine state   %s\n", placePath(Place::MachineState).c_str());
        std::printf("user state      %s\n", placePath(Place::UserState).c_str());
        std::printf("session runtime %s\n", placePath(Place::SessionRuntime).c_str());
        std::printf("install folder  %s\n", placePath(Place::InstallDir).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: zxpconsole [places]\n");
    return 2;
}
