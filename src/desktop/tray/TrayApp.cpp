#include "desktop/tray/TrayApp.h"

#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "platform/ipc/MessageBus.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"

namespace zxp::tray {

namespace {
constexpr std::uint32_t kStopIcon = 32513;
}

void showKeyFileInsertError(TrayCalls& calls, std::uint32_t status, std::uint32_t extended)
{
    if (calls.isOfflineStandalone() && extended == codes::tokenlibrary::NoKeyFile)
        return;
    if (status == codes::frontend::GeneralFailure && extended == codes::tokenlibrary::NoKeyFile) {
        calls.reportOne(extended);
        return;
    }
    calls.reportWithContext(status, extended, trayString(txt::InsertingKeyFile));
}

TrayApp::TrayApp(TrayCalls& calls, HiddenDialogOptions options) : m_calls(calls), m_options(std::move(options)) {}

TrayApp::~TrayApp() = default;

bool TrayApp::InitInstance()
{
    const std::u16string title = trayString(txt::Product);
    // A pending restart is said even by a second start.
    if (m_calls.installNeedsReboot()) {
        m_calls.reportDirect(title, trayString(txt::RebootNeeded), kStopIcon);
        return false;
    }
    if (!m_calls.grabSingleInstance()) {
        // The running tray shows itself (its menu, or the login); this start ends quietly.
        if (const win::HWND running = win::FindWindowW(kHiddenClass, kHiddenTitle))
            win::PostMessageW(running, msg::ShowRunning, 0, 0);
        return false;
    }
    if (!m_calls.assetsPresent()) {
        ui::PromptService::messageBox(nullptr, ui::qs(trayString(txt::AssetsMissing)), ui::qs(title), ui::MB_OK);
        return false;
    }
    std::uint32_t status = m_calls.waitForServiceStart();
    if (status == 0)
        status = m_calls.initialise();
    if (status != 0) {
        m_calls.reportStatus(status, m_calls.lastError(), trayString(txt::SubsystemError));
        return false;
    }
    m_initialised = true;
    m_calls.explorerRefresh();
    const bool tokenPresent = m_calls.findFirstToken(nullptr) == 0;
    m_calls.migrateUserSettings();
    bool autoLoggedIn = false;
    const std::uint32_t serial = ResolveStartupLogin(tokenPresent, &autoLoggedIn);
    m_dialog = std::make_unique<HiddenDialog>(m_calls, serial, autoLoggedIn, m_options);
    if (!m_dialog->Create() || m_dialog->hwnd() == nullptr) {
        m_dialog.reset();
        ui::PromptService::messageBox(nullptr, ui::qs(trayString(txt::WindowError)), ui::qs(title), ui::MB_OK);
        return false;
    }
    (void)m_calls.addTokenEventWindow(m_dialog->hwnd(), msg::TokenEvent);
    if (!tokenPresent && m_calls.isUpdaterAllowed())
        m_calls.runUpdater(false, true, false, false);
    m_calls.doStartupTasks();
    return true;
}

std::uint32_t TrayApp::ResolveStartupLogin(bool tokenPresent, bool* autoLoggedIn)
{
    if (autoLoggedIn != nullptr)
        *autoLoggedIn = false;
    std::uint32_t serial = 0;
    m_calls.importUserSettings();
    const std::uint32_t status = m_calls.insertTokenAndResolveLogin(&serial);
    if (status != 0) {
        showKeyFileInsertError(m_calls, status, m_calls.lastError());
        return serial;
    }
    if (serial == 0 && !tokenPresent) {
        m_calls.cleanDecryptedDocuments();
        (void)m_calls.autoLogin(&serial);
        if (serial != 0) {
            if (autoLoggedIn != nullptr)
                *autoLoggedIn = true;
            m_calls.runVdMan(true);
            m_calls.checkFdeForceChangePassword();
            safeStartFollowUp(m_calls);
        }
    }
    return serial;
}

int TrayApp::ExitInstance()
{
    if (m_dialog) {
        if (!m_dialog->libraryClosed() && m_dialog->hwnd() != nullptr)
            (void)m_calls.removeTokenEventWindow(m_dialog->hwnd());
        const bool closed = m_dialog->libraryClosed();
        m_dialog->DestroyWindow();
        m_dialog.reset();
        if (closed)
            m_initialised = false;
    }
    if (m_initialised) {
        m_calls.uninitialise();
        m_initialised = false;
    }
    m_calls.releaseSingleInstance();
    return 0;
}

} // namespace zxp::tray
