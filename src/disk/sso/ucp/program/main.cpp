// zxpfdeucp: changes the pre-boot password of the machine's current pre-boot user.
#include <QApplication>

#include "common/CrashReports.h"
#include "disk/sso/ucp/PasswordChange.h"
#include "disk/sso/ucp/PasswordChangeHost.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpfdeucp",
                                              "usage: zxpfdeucp              change your pre-boot password\n"
                                              "       zxpfdeucp --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return zxp::platform::usageError(kProgram);
    // Passwords pass through this process: its crash reports must not hold them.
    (void)zxp::common::armProgramCrashReporter("zxpfdeucp", true);
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::sso::PasswordChangeHost host;
    (void)zxp::sso::runPasswordChange(host);
    return zxp::ui::finishProgram(0);
}
