// zovo: optical media encryption. Burns a folder to a closed CD, DVD or BD whose files open with
// the user's key in the suite or, with a password, in the portable reader. One wizard per session.
#include <cstdio>

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/optical/DiscRecorder.h"
#include "media/optical/OpticalCryptCore.h"
#include "media/optical/windows/ZovoSheet.h"
#include "media/optical/windows/ZovoStart.h"
#include "platform/Program.h"
#include "platform/named/NamedObjects.h"
#include "ui/ProgramStart.h"

namespace {

using namespace zxp;
using namespace zxp::optical;

constexpr char16_t kSingleInstanceMutex[] = u"{C3A7D99D-88E8-4254-9C5D-F739184D4694}";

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
    auto master = CreateBurnDiscMaster(StdioDrivesFromEnvironment());
    ZovoStartCalls calls;
    calls.openCryptCore = [] { return CryptCoreOpenChannel(); };
    calls.master = master.get();
    calls.loggedInToken = [](std::uint32_t& serial, bool& loggedIn) {
        BOOL in = FALSE;
        const bool answered = ZxpFEApi_GetLoggedInToken(&serial, &in) == 0;
        loggedIn = in != FALSE;
        return answered;
    };
    calls.canEncryptRemovable = [](std::uint32_t serial) { return ZxpFEApi_Policy_CanEncryptRME(serial) != FALSE; };
    calls.notifyAccessFilter = [](bool starting) { NotifyAccessFilter(starting); };
    calls.runWizard = [&master](bool loggedIn, std::uint32_t serial) {
        ZovoFlags flags;
        ZovoSheet sheet(loggedIn, serial, realZovoCalls(master.get()), flags);
        const bool subscribed = Zxp_AddTokenEventCallback(&onTokenEvent, &sheet) == 0;
        const int result = sheet.DoModal();
        if (subscribed)
            (void)Zxp_RemoveTokenEventCallback(&onTokenEvent, &sheet);
        return result == ui::IDCANCEL;
    };
    return RunZovoChecksAndWizard(calls);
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
