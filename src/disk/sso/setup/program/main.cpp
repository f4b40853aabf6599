// zxpfdesso: ties the pre-boot user who logged in at the pre-boot prompt to the domain account of
// this login ("Configure Single Sign On").
#include <QApplication>

#include "common/CrashReports.h"
#include "disk/sso/setup/SsoSetup.h"
#include "disk/sso/setup/SsoSetupHost.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpfdesso", "usage: zxpfdesso              tie your pre-boot password to your domain login password\n"
                 "       zxpfdesso --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return zxp::platform::usageError(kProgram);
    // Passwords pass through this process: its crash reports must not hold them.
    (void)zxp::common::armProgramCrashReporter("zxpfdesso", true);
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::sso::SsoSetupHost host;
    (void)zxp::sso::runSsoSetup(host);
    return zxp::ui::finishProgram(0);
}
