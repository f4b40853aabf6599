// The start bound to the libraries, the session's named objects and bus, and the prompt service.
#include "media/containers/StartUpCalls.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/containers/Automount.h"
#include "media/containers/ManagerDialog.h"
#include "media/containers/ManagerSettings.h"
#include "media/containers/StartUp.h"
#include "media/containers/VdManTexts.h"
#include "platform/named/NamedObjects.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

#include <cstdio>

namespace zxp::vdman {

namespace {

// The existence of a mutex with this name is what marks a running manager. A start using another
// name would not notice a manager holding this one.
constexpr char16_t kSingleInstanceMutex[] = u"{6F16A480-BC48-11E0-B1B3-D1004824019B}";

// A box needs the window system; without a display the text goes to the error output instead.
bool windowsOrSay(std::uint32_t textId)
{
    // runStartUp can report a bad command line before it has called calls.windows, so each box
    // brings up the window system itself.
    if (ui::startWindows())
        return true;
    std::fprintf(stderr, "%s\n", platform::toUtf8Lossy(managerText(textId)).c_str());
    return false;
}

} // namespace

// The lambdas capture nothing, so the returned object can be copied and kept freely. Apart from
// the dialog factory, no neighbour is called until runStartUp uses its seam.
StartUpCalls realStartUpCalls()
{
    StartUpCalls calls;
    calls.offlineStandalone = [] { return ZxpFEApi_IsOfflineStandaloneMode() != FALSE; };
    calls.windows = [] { return ui::startWindows(); };
    calls.message = [](std::uint32_t textId, std::uint32_t style) {
        if (windowsOrSay(textId))
            ui::PromptService::messageBox(nullptr, ui::qs(managerText(textId)), ui::qs(managerText(txt::AppName)),
                                          style);
    };
    calls.messageWithCheck = [](std::uint32_t textId, std::uint32_t style, std::u16string_view key) {
        if (windowsOrSay(textId))
            ui::PromptService::messageBoxCheck(nullptr, ui::qs(managerText(textId)), ui::qs(managerText(txt::AppName)),
                                               style, std::u16string(key));
    };
    calls.automount = [] { runAutomount(realAutomountCalls()); };
    calls.createHeadless = createFromCommandLine;
    calls.initialise = [] { (void)Zxp_Initialise(); };
    calls.uninitialise = [] { Zxp_Uninitialise(); };
    calls.loadLastPath = [] { return loadLastPath(); };
    calls.loggedInToken = [](std::uint32_t& serial, bool& loggedIn) {
        // The library answers with a BOOL, so a local one stands between it and the caller's bool.
        BOOL in = FALSE;
        const std::uint32_t status = ZxpFEApi_GetLoggedInToken(&serial, &in);
        loggedIn = in != FALSE;
        return status;
    };
    calls.login = [](std::uint32_t& serial) {
        // runStartUp takes this answer as a quiet end: it uninitialises and returns 0, with no
        // error report.
        if (!ui::startWindows())
            return kLoginCancelled; // nobody can answer a login box
        return ZxpFEApi_Login(nullptr, 0, &serial);
    };
    calls.errorReport = [](std::uint32_t status, std::uint32_t textId) {
        const std::u16string text = managerText(textId);
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(nullptr, status, text.c_str());
    };
    calls.takeSingleInstance = [] {
        // Kept open for the life of the process: the object lives as long as this manager does.
        win::SetLastError(win::ERROR_SUCCESS);
        (void)win::CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
        // CreateMutexW also returns a handle when the object already exists, so the last error and
        // not the handle tells the two cases apart. It is cleared before the call and read right
        // after it, so that no other call's error is taken for this one.
        const auto error = win::GetLastError();
        // Access denied also means the object exists, only not open to this user, so it counts as
        // a running manager.
        return error != win::ERROR_ALREADY_EXISTS && error != win::ERROR_ACCESS_DENIED;
    };
    calls.handOver = [](bool add, std::u16string_view path) {
        // The title must be the very text the running manager registered its window under, since
        // the search goes by it alone.
        return handOverToManager(managerText(txt::WindowTitle), add, path);
    };
    calls.policyFlag = [](std::uint32_t serial, std::uint32_t mask) {
        return ZxpFEApi_Policy_TestFlagsAbsolute(serial, mask) != FALSE;
    };
    calls.runDialog = managerDialogFactory();
    return calls;
}

} // namespace zxp::vdman
