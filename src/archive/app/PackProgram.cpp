/*
 * Carries one run from its arguments to its exit code. The policy and the command line give a
 * decision; refusals return before an engine exists, batch verbs return what runBatch achieved,
 * and the rest go on to the window and Qt's event loop. The locals of runPack are built in order
 * of need, so they end in the reverse order.
 */
#include "archive/app/PackProgram.h"

#include "archive/operations/PackTexts.h"

#include "archive/app/BatchVerbs.h"
#include "archive/app/CommandLine.h"
#include "archive/app/windows/MainFrame.h"
#include "archive/app/windows/QtArchivePrompts.h"
#include "archive/engine/TokenCipher.h"
#include "archive/operations/KeyTransfers.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "ui/Prompts.h"
#include "ui/UiConstants.h"

#include <QApplication>
#include <QString>

#include <filesystem>

namespace zxp::archive::app {

namespace {

constexpr std::uint32_t kNoModifyPolicy = 0x8;

// The administrator's "no archives may be created or changed", for the logged-in key-file.
bool noModifyPolicy()
{
    std::uint32_t serial = 0;
    BOOL loggedIn = FALSE;
    // The serial counts only when the call succeeded and reports a login; otherwise the flags are
    // asked for serial 0.
    if (ZxpFEApi_GetLoggedInToken(&serial, &loggedIn) != 0 || loggedIn == FALSE)
        serial = 0;
    std::uint32_t flags = 0;
    if (ZxpFEApi_Policy_GetFlagsAbsolute(serial, &flags) != 0)
        return false;
    return (flags & kNoModifyPolicy) != 0;
}

// The token library's session for this process.
struct TokenSession
{
    TokenSession() { (void)Zxp_Initialise(); }
    ~TokenSession() { (void)Zxp_Uninitialise(); }
    // A copy would uninitialise the library a second time for one initialisation.
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
};

} // namespace

int runPack(const std::vector<std::string>& args, ops::ArchivePrompts* given)
{
    // The first local is the last to go: the engine and the controller end while the session is
    // still open.
    TokenSession session;
    const bool noModify = noModifyPolicy();
    const CommandLine line = parseCommandLine(args);
    const Decision decision = decide(line, noModify);

    QtArchivePrompts desktopPrompts;
    ops::ArchivePrompts& prompts = given != nullptr ? *given : desktopPrompts;
    switch (decision.action) {
    case Action::Fail:
    case Action::BatchAdd:
    case Action::BatchMulti:
    case Action::BatchMail:
    case Action::BatchExtract:
        // Set before the refusal below is shown. It acts on the desktop's prompts alone; prompts
        // passed in by the caller are not changed.
        desktopPrompts.setEchoToStandardError(true);
        break;
    default:
        break;
    }
    switch (decision.action) {
    case Action::Fail:
        prompts.message(decision.message,
                        decision.textId == txt::NoModifyPolicy ? ops::MessageIcon::None : ops::MessageIcon::Error);
        return 1;
    case Action::EndQuietly:
        return 1;
    default:
        break;
    }

    TokenCipher cipher;
    ArchiveEngine engine(cipher);
    ops::ArchiveController controller(engine, prompts);
    ops::KeyTransfers transfers(controller);
    // The transfers need a finished controller, so the controller learns of them in a second step.
    controller.setTransferHooks(&transfers);
    desktopPrompts.setAbort([&controller] { controller.abortOperation(); });
    controller.setSettings(ops::readSettings());
    // decide applied the policy to the command line's verbs only; the controller is given it for
    // what is done later in the window.
    controller.setNoModify(noModify);
    // The key-file logged in now; archives are opened under it.
    if (controller.ensureLoggedIn(false))
        controller.onTokenEvent(controller.tokenSerial(), ops::kTokenLoggedIn);

    switch (decision.action) {
    case Action::BatchAdd:
    case Action::BatchMulti:
    case Action::BatchMail:
    case Action::BatchExtract:
        return runBatch(controller, decision.action, line) ? 0 : 1;
    default:
        break;
    }
    // Copies left by runs of this program that ended without tidying hold plaintext: they go now.
    ops::ViewerCopies::removeStale();
    MainFrame frame(controller, &transfers);
    desktopPrompts.setOwner(&frame);
    frame.restoreLayout();
    frame.show();
    // False comes only from a new archive that was not made; a named archive that fails to open
    // still leaves the window running.
    if (!startWindow(frame, decision.action, line))
        return 1;
    return QApplication::exec();
}

bool startWindow(MainFrame& frame, Action action, const CommandLine& line)
{
    if (action == Action::OpenArchive)
        (void)frame.openArchive(std::filesystem::path(line.first));
    else if (action == Action::NewArchive)
        return frame.newArchive(line.first); // the save dialog opens in its folder, proposing its name
    return true;
}

} // namespace zxp::archive::app
