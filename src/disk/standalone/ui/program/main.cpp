// zxpsde: full-disk encryption without a server, for the workstation's administrator.
#include <QApplication>

#include "common/CrashReports.h"
#include "disk/standalone/ui/LibraryHost.h"
#include "disk/standalone/ui/MainDialog.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpsde", "usage: zxpsde                manage encrypted disks and pre-boot users of this machine\n"
              "       zxpsde --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return zxp::platform::usageError(kProgram);
    // Passwords pass through this process: its crash reports must not hold them.
    (void)zxp::common::armProgramCrashReporter("zxpsde", true);
    // Names and passwords typed here must be typable at the pre-boot prompt, which has no input
    // method: none composes text for this program's windows.
    qputenv("QT_IM_MODULE", "none");
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    const int code = zxp::sde::runTool(zxp::sde::libraryHost());
    return zxp::ui::finishProgram(code);
}
