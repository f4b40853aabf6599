// zovo: optical media encryption. Burns a folder to a closed CD, DVD or BD whose files open with
// the user's key in the suite or, with a password, in the portable reader. One wizard per session.
#include <cstdio>

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/optical/DiscRecorder.h"
#include "media/optical/OpticalCryptCore.h"
#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoTexts.h"
#include "platform/Program.h"
#include "platform/named/NamedObjects.h"
#include "ui/ProgramStart.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace {

using namespace zxp;
using namespace zxp::optical;

constexpr char16_t kSingleInstanceMutex[] = u"{C3A7D99D-88E8-4254-9C5D-F739184D4694}";

void box(const QString& text, std::uint32_t style)
{
    ui::PromptService::messageBox(nullptr, text, ui::qs(zovoText(txt::AppName)), style);
}

void onTokenEvent(std::uint32_t, std::uint32_t event, void* context)
{
    static_cast<ZovoSheet*>(context)->tokenEvent(event);
}

int runZovo()
{
    // A second start in this session ends silently, with or without a display.
    win::SetLastError(win::ERROR_SUCCESS);
    (void)win::CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
    if (const auto e = win::GetLastError(); e == win::ERROR_ALREADY_EXISTS || e == win::ERROR_ACCESS_DENIED)
        return 0;
    if (!ui::startWindows())
        return platform::kExitNoDisplay;
    if (CryptCoreOpenChannel() != 0) {
        box(ui::qs(zovoText(txt::CryptCoreFailed)), ui::MB_OK | ui::MB_ICONERROR);
        return 1;
    }
    auto master = CreateBurnDiscMaster(StdioDrivesFromEnvironment());
    std::string error;
    if (!master->available(error)) {
        box(ui::qs(zovoText(txt::BackendMissing)), ui::MB_OK | ui::MB_ICONERROR);
        return 1;
    }
    if (master->recorders().empty()) {
        box(ui::qs(zovoText(txt::NotSupported) + zovoText(txt::NoRecordersDetected)), ui::MB_OK);
        return 1;
    }
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) != 0)
        loggedIn = FALSE;
    if (loggedIn && !ZxpFEApi_Policy_CanEncryptRME(serial)) {
        box(ui::qs(zovoText(txt::BlockedByPolicy)), ui::MB_OK);
        return 1;
    }
    NotifyAccessFilter(true);
    ZovoFlags flags;
    int result = 0;
    {
        ZovoSheet sheet(loggedIn != FALSE, serial, realZovoCalls(master.get()), flags);
        const bool subscribed = Zxp_AddTokenEventCallback(&onTokenEvent, &sheet) == 0;
        result = sheet.DoModal();
        if (subscribed)
            (void)Zxp_RemoveTokenEventCallback(&onTokenEvent, &sheet);
    }
    // "Done" only ever follows "start".
    NotifyAccessFilter(false);
    return result == ui::IDCANCEL ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr platform::ProgramText kText{"zovo", "usage: zovo\n"};
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kText))
        return *answered;
    if (argc > 1) {
        std::fputs("usage: zovo\n", stderr);
        return 64;
    }
    return ui::finishProgram(runZovo());
}
