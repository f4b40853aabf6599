#include "media/containers/StartUp.h"

#include "media/containers/VdManTexts.h"
#include "platform/Program.h"
#include "platform/text/Text.h"
#include "ui/UiConstants.h"

namespace zxp::vdman {

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

} // namespace

int runStartUp(const std::vector<std::string>& args, const StartUpCalls& calls)
{
    if (calls.offlineStandalone())
        return 0;
    const CommandLine line = parseCommandLine(args);
    // A creation is a terminal's road: its own line says what is missing, and no box is tried.
    if (line.create)
        return calls.createHeadless(line.path, line.sizeMiB);
    if (line.error) {
        calls.message(txt::InvalidCommandLine, ui::MB_ICONERROR);
        return kExitUsage;
    }
    if (line.automount) {
        calls.automount();
        return 0;
    }
    // A path the records cannot hold in UTF-16 is refused before anything is shown.
    const auto path = platform::toUtf16(line.path);
    if (line.add && !path) {
        calls.message(txt::InvalidCommandLine, ui::MB_ICONERROR);
        return kExitUsage;
    }

    // Everything from here shows a box or the manager's window.
    if (calls.windows && !calls.windows())
        return platform::kExitNoDisplay;

    calls.initialise();
    ManagerStart start;
    start.lastPath = calls.loadLastPath();
    bool loggedIn = false;
    if (calls.loggedInToken(start.serial, loggedIn) != 0 || !loggedIn) {
        calls.messageWithCheck(txt::MustLogIn, ui::MB_OK | ui::MB_ICONINFORMATION, kLoginNoticeKey);
        const std::uint32_t status = calls.login(start.serial);
        if (status == kLoginCancelled) {
            calls.uninitialise();
            return 0;
        }
        if (status != 0)
            calls.errorReport(status, txt::LoginFailed);
    }

    if (!calls.takeSingleInstance()) {
        const HandOverResult handed = calls.handOver(line.add, path ? *path : std::u16string());
        if (handed == HandOverResult::WindowNotFound)
            calls.message(txt::WindowNotFound, ui::MB_OK);
        calls.uninitialise();
        return handed == HandOverResult::Failed ? kExitFailed : 0;
    }
    if (calls.policyFlag(start.serial, kPolicyVirtualDisksDisabled)) {
        calls.message(txt::DisabledByPolicy, ui::MB_ICONINFORMATION);
        calls.uninitialise();
        return 0;
    }
    start.add = line.add;
    if (line.add)
        start.addPath = *path;
    const int code = calls.runDialog(start);
    calls.uninitialise();
    return code;
}

} // namespace zxp::vdman
