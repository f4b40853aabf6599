// bootadm: the boot loader administration tool, run as root by installers.
#include <string>
#include <vector>

#include "disk/bootadm/BootAdm.h"
#include "platform/Program.h"

namespace {

using zxp::bootadm::kAutoFdeSwitch;
using zxp::bootadm::kSpecialUpgradeSwitch;

// Both long switches are spliced in from the constants themselves, so the help text follows them
// if they change.
const std::string kUsage = std::string("usage: bootadm [-l:LANGID] [-s] [-") + kSpecialUpgradeSwitch + "] [-" +
                           kAutoFdeSwitch +
                           "]\n"
                           "  -l:LANGID -s   write the pre-boot language (decimal LANGID, 0 the suite's own)\n"
                           "  -" +
                           kSpecialUpgradeSwitch +
                           "   upgrade the pre-boot loaders and files\n"
                           "  -" +
                           kAutoFdeSwitch +
                           "   prepare an automatic encryption behind a Safe Start (alone)\n"
                           "what was done goes to bootadm.log in the tools' log folder\n";

} // namespace

int main(int argc, char** argv)
{
    const zxp::platform::ProgramText program{"bootadm", kUsage};
    // An engaged value is the exit status of an answered help or version request, so such a call
    // ends before a switch is checked or the disk is touched.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, program))
        return *answered;
    std::vector<std::string> args(argv + 1, argv + argc);
    // One unknown switch refuses the whole command line: no known switch beside it is acted on,
    // because RunBootAdm is not reached.
    if (!zxp::bootadm::BootAdmSwitchesKnown(args))
        return zxp::platform::usageError(program);
    return zxp::bootadm::RunBootAdm(args);
}
