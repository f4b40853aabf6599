// bootadm: the boot loader administration tool, run as root by installers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disk/bootadm/BootAdm.h"

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        if (std::strcmp(argv[1], "--version") == 0) {
            std::puts("bootadm 1.0");
            return 0;
        }
        std::printf("usage: bootadm [-l:LANGID] [-s] [-%s] [-%s]\n"
                    "  -l:LANGID -s   write the pre-boot language (decimal LANGID, 0 the suite's own)\n"
                    "  -%s   upgrade the pre-boot loaders and files\n"
                    "  -%s   prepare an automatic encryption behind a Safe Start (alone)\n"
                    "what was done goes to bootadm.log in the tools' log folder\n",
                    zxp::bootadm::kSpecialUpgradeSwitch, zxp::bootadm::kAutoFdeSwitch,
                    zxp::bootadm::kSpecialUpgradeSwitch, zxp::bootadm::kAutoFdeSwitch);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::bootadm::RunBootAdm(args);
}
