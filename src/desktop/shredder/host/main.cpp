// zxpshred: what the desktop Shredder launcher and the file manager's "Send to Zentrox+ Shredder"
// run. It checks that the user may shred, asks, and hands the paths to zxpgrind.
#include "desktop/shredder/host/ShredHost.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kShredProgram{"zxpshred", "usage: zxpshred drop PATH...\n"
                                                               "       zxpshred send PATH...\n"
                                                               "       zxpshred about\n"
                                                               "       zxpshred settings\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kShredProgram))
        return *answered;
    zxp::shredder::AccessCalls access;
    access.loggedInToken = [](std::uint32_t* serial, int* loggedIn) {
        return ZxpFEApi_GetLoggedInToken(serial, loggedIn);
    };
    access.policyFlags = [](std::uint32_t serial, std::uint32_t* flags) {
        return ZxpFEApi_Policy_GetFlagsAbsolute(serial, flags);
    };
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = zxp::shredder::runShredHost(args, zxp::shredder::realHostCalls(access));
    if (code == 2)
        return zxp::platform::usageError(kShredProgram);
    return zxp::ui::finishProgram(code);
}
