// zxploy2: the enterprise client of a managed workstation. The desktop session starts it
// (zxploy2.desktop in the XDG autostart folder); on an unmanaged machine it ends at once, leaving
// only its log lines. Otherwise it sits in the notification area and checks with its server on a
// schedule: "Show Window" shows the workstation's identity and the activity list, "Enterprise Sync"
// checks at once.
#include "clients/zxpapi/zxpapi.h"
#include "common/CrashReports.h"
#include "enterprise/client/app/CheckWindow.h"
#include "enterprise/client/app/DeployDialog.h"
#include "enterprise/client/app/FdeWindowUi.h"
#include "enterprise/client/app/SessionWatch.h"
#include "enterprise/client/fdeusers/FdeUserCommands.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "enterprise/dialogs/EsResources.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <QApplication>
#include <QDBusConnection>

namespace {

using namespace zxp;
using namespace zxp::enterprise;

constexpr platform::ProgramText kProgram{
    "zxploy2", "usage: zxploy2\n"
               "  the enterprise client of this desktop session: started with the session on a managed\n"
               "  machine, it shows its icon in the notification area\n"};

void tokenEvent(std::uint32_t serial, std::uint32_t event, void* context)
{
    static_cast<app::CDeployDlg*>(context)->OnTokenEvent(serial, event);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return platform::usageError(kProgram);
    common::armProgramCrashReporter("zxploy2", true);
    if (!ui::startWindows())
        return platform::kExitNoDisplay;
    QApplication::setQuitOnLastWindowClosed(false);
    RegisterClientMessages();

    ClientState state;
    StartupCalls calls = SystemStartupCalls();
    calls.loadString = [](std::uint32_t id) { return dialogs::esResources().string(id); };
    calls.showMessage = [&state](std::uint32_t id) {
        ui::PromptService::messageBox(nullptr, dialogs::esString(id), ui::qs(state.title), ui::MB_OK);
    };
    calls.showErrorReport = [](std::uint32_t status, const std::u16string& context) {
        ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(nullptr, status, context.c_str());
    };

    int exitCode = 0;
    if (RunStartup(state, calls) == StartupResult::Running) {
        CheckCalls checkCalls = SystemCheckCalls(state);
        app::CheckWindow* window = nullptr;
        // The password change is a window of the front end's: shown from the window's thread.
        checkCalls.changeKeyFilePassword = [&window](std::uint32_t serial) {
            std::uint32_t result = 0xC00B0001;
            window->onWindowThread(
                [&](app::CDeployDlg& dialog) { result = ZxpFEApi_ChangePassword(ui::toHandle(&dialog), serial); });
            return result;
        };
        // The full-disk commands' dialogs and calls outlive the checks that run them.
        app::FdeWindowUi fdeUi;
        FdeContext fde{fdeUi, SystemFdeCalls()};
        app::CheckWindow checks(state, std::move(checkCalls));
        window = &checks;
        fdeUi.Attach(&checks);
        RegisterFdeCommands(checks.Checks().Commands(), fde);
        AddFdeUserCommands(checks.Checks().Commands(), fde, SystemFdeUserCalls());
        LoadUserEnrolment(checks.Checks());
        app::DeployDialogCalls dialogCalls = app::SystemDeployDialogCalls();
        std::unique_ptr<app::CDeployDlg> dialog;
        dialogCalls.registerTokenEvents = [&dialog](std::uint32_t, std::uint32_t) {
            Zxp_AddTokenEventCallback(tokenEvent, dialog.get());
        };
        dialogCalls.unregisterTokenEvents = [&dialog] { Zxp_RemoveTokenEventCallback(tokenEvent, dialog.get()); };
        dialog = std::make_unique<app::CDeployDlg>(state, checks, std::move(dialogCalls));
        checks.Attach(dialog.get());
        app::SessionWatch session(QDBusConnection::systemBus());
        dialog->WatchSession(session);
        if (dialog->Create(false))
            exitCode = QApplication::exec();
        else
            exitCode = -1;
        dialog->ReleaseServerLink();
        checks.Attach(nullptr);
        dialog.reset();
    }
    ShutDownClient(state, calls);
    Zxp_Uninitialise();
    return ui::finishProgram(exitCode);
}
