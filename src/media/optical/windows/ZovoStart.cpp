/*
 * Runs the start-up checks one after another and stops at the first that fails, so a later seam is
 * called only once the earlier checks have passed. The wizard runs between two access filter
 * notifications, and its cancel flag becomes the return value. Nobody being logged in is no
 * refusal here: the wizard still starts and is told so.
 */
#include "media/optical/windows/ZovoStart.h"

#include "media/optical/BurnWorker.h"
#include "media/optical/DiscRecorder.h"
#include "media/optical/windows/ZovoTexts.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::optical {

namespace {

void box(const std::u16string& text, std::uint32_t style)
{
    ui::PromptService::messageBox(nullptr, ui::qs(text), ui::qs(zovoText(txt::AppName)), style);
}

} // namespace

std::u16string NoRecorderText(DiscMaster& master)
{
    return zovoText(txt::NotSupported) +
           zovoText(master.recordersRefused() ? txt::RecordersRefused : txt::NoRecordersOrRefused);
}

int RunZovoChecksAndWizard(const ZovoStartCalls& calls)
{
    if (calls.openCryptCore() != 0) {
        box(zovoText(txt::CryptCoreFailed), ui::MB_OK | ui::MB_ICONERROR);
        return 1;
    }
    std::string error;
    if (!calls.master->available(error)) {
        box(zovoText(txt::BackendMissing), ui::MB_OK | ui::MB_ICONERROR);
        return 1;
    }
    if (calls.master->recorders().empty()) {
        box(NoRecorderText(*calls.master), ui::MB_OK);
        return 1;
    }
    std::uint32_t serial = 0;
    bool loggedIn = false;
    // A failed query may already have set loggedIn, so it is cleared; the policy check below is
    // then skipped.
    if (!calls.loggedInToken(serial, loggedIn))
        loggedIn = false;
    if (loggedIn && !calls.canEncryptRemovable(serial)) {
        box(zovoText(txt::BlockedByPolicy), ui::MB_OK);
        return 1;
    }
    calls.notifyAccessFilter(true);
    const bool cancelled = calls.runWizard(loggedIn, serial);
    // "Done" only ever follows "start".
    calls.notifyAccessFilter(false);
    return cancelled ? 1 : 0;
}

} // namespace zxp::optical
