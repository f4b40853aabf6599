// The hidden window's commands: what the tray menu and the double click ask for.
#include "desktop/hotkeys/HotKeys.h"
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayApp.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/VirtualDisks.h"
#include "platform/registry/RegistryKey.h"

namespace zxp::tray {

namespace {
constexpr char16_t kClientSettingsKey[] = u"Software\\Zentrox\\Client\\Settings";
}

// The animation stops only when call returns, so call has to finish its work before returning
// rather than start something and leave it running.
void HiddenDialog::busyCall(const std::function<void()>& call)
{
    StartBusyAnimation();
    call();
    StopBusyAnimation();
}

void HiddenDialog::OnCommand(int id, ui::Notification code)
{
    (void)code;
    switch (id) {
    case cmd::About:
        m_calls.aboutBox(handle(), m_serial);
        break;
    case cmd::Help:
        m_calls.showHelp();
        break;
    case cmd::Exit:
        ExitCommand();
        break;
    case cmd::Login:
        LoginCommand();
        break;
    case cmd::Logout:
        LogoutCommand();
        break;
    case cmd::KeyManager:
        busyCall([this] { m_calls.keyManager(handle(), m_serial); });
        break;
    case cmd::Settings:
        // The settings program from the install folder, by its name in the process layer's table.
        (void)m_calls.startProgram("zxpcpl3uni.exe", {});
        break;
    case cmd::KeyTransfer:
        // The wizard is tried again on each command, but the log line is written only after the
        // first failure: m_keyTransferLogged is set then and keeps later failures quiet.
        if (!m_calls.runKeyTransferWizard(m_serial, handle()) && !m_keyTransferLogged) {
            m_keyTransferLogged = true;
            m_calls.log(u"Key Transfer: the key-transfer library is not installed.");
        }
        break;
    case cmd::KeyFileBackup:
        if (loggedIn())
            m_calls.runKeyFileBackup();
        else
            m_calls.runKeyFileUtility();
        break;
    case cmd::FullDisk:
        m_calls.manageFde();
        break;
    case cmd::ChangeFdePassword:
        m_calls.changeFdePassword();
        break;
    case cmd::Recovery:
        m_calls.recoverFde();
        break;
    case cmd::RemovableMedia:
        m_calls.manageRme(false);
        break;
    case cmd::OpticalMedia:
        m_calls.runZovo();
        break;
    case cmd::VdManager:
        m_calls.runVdMan(false);
        break;
    case cmd::Updating:
        m_calls.runUpdater(false, false, true, false);
        break;
    case cmd::HelpDesk:
        m_calls.showHelpDesk();
        break;
    case cmd::EnterpriseSync:
        m_calls.runEnterpriseClient();
        break;
    case cmd::ChangePassword:
        busyCall([this] { (void)m_calls.changePassword(handle(), m_serial); });
        break;
    case cmd::SuspendPolicy:
        busyCall([this] { m_calls.askSuspendPolicy(handle(), m_serial); });
        break;
    case cmd::ReEnablePolicy:
        m_calls.reEnablePolicy(m_serial);
        m_calls.explorerRefresh();
        break;
    case cmd::EncryptClipboard:
        // The clipboard work runs while the arguments are evaluated, so clipboardCommand() only
        // sees the finished status and decides whether to report it.
        clipboardCommand(m_calls.clipboardEncrypt(handle()), u"Error encrypting Clipboard.");
        break;
    case cmd::DecryptClipboard:
        clipboardCommand(m_calls.clipboardDecrypt(handle()), u"Error decrypting Clipboard.");
        break;
    case cmd::ClearClipboard:
        clipboardCommand(m_calls.clipboardClear(), u"Error clearing Clipboard.");
        break;
    case cmd::OpenTextTool:
        // The tool takes the hot keys while it runs; the settings timer gives them back after it.
        if (m_hotKeys)
            m_hotKeys->UnregisterHotKeys();
        // The flag tells settingsTimer() to take the keys back once the tool is no longer running.
        // The timer is stopped around the start because a tick in between could find the flag set
        // but no tool running yet, and would reload the keys too early. Setting it again gives the
        // tool a full interval.
        m_textToolStarted = true;
        KillTimer(timer::Settings);
        m_calls.runTextEncryption();
        SetTimer(timer::Settings, timer::SettingsMs);
        break;
    default:
        if (id >= kFirstVirtualDiskCommand && id <= kLastVirtualDiskCommand)
            OnVirtualDiskCommand(id);
        // IDOK, IDCANCEL and anything unknown do nothing: the hidden window never closes by them.
        break;
    }
}

// The top two bits of a status are its severity, and both must be set for a report. For example
// 0xC0000005 masks to 0xC0000000 and is shown, while 0x80000005 masks to 0x80000000 and is
// dropped, as is 0.
void HiddenDialog::clipboardCommand(std::uint32_t status, const std::u16string& text)
{
    // Only errors are reported; warnings (a cancelled choice) are not.
    if ((status & 0xC0000000u) == 0xC0000000u)
        m_calls.reportWithText(handle(), status, text);
}

void HiddenDialog::LoginCommand()
{
    std::uint32_t serial = 0;
    const std::uint32_t status = m_calls.insertTokenAndResolveLogin(&serial);
    // Read straight after the call it belongs to, before another library call can replace the
    // value.
    const std::uint32_t extended = m_calls.lastError();
    // Tested before the status, so an offline standalone client without a key-file ends here with
    // no error box.
    if (m_calls.isOfflineStandalone() && extended == codes::tokenlibrary::NoKeyFile)
        return;
    if (status != 0) {
        showKeyFileInsertError(m_calls, status, extended);
        return;
    }
    // The serial found above is not passed on; the login box gets 0, as it does at startup.
    RunLogin(0);
}

// Decides whether a login box may be shown, then shows it and records the result. Nonzero from
// isTokenSetup() means the key-file is not set up; with no token found, notSetUp stays false and
// the login goes ahead.
void HiddenDialog::RunLogin(std::uint32_t serial)
{
    StartBusyAnimation();
    bool notSetUp = false;
    bool doLogin = true;
    std::uint32_t present = 0;
    if (m_calls.findFirstToken(&present) == 0 && m_calls.isTokenSetup(present) != 0)
        notSetUp = true;
    if (m_calls.isOfflineStandalone()) {
        doLogin = false;
        notSetUp = false;
    } else if (notSetUp && m_calls.policyTest(present, kPolicyNoKeyFileSetup)) {
        doLogin = false;
        if (!m_calls.isEnterpriseClient())
            m_calls.showSetupRefusal(handle());
    }
    bool skip = false;
    // An enterprise client runs its synchronisation first, and a key-file that is not set up then
    // gets no login box.
    if (m_calls.isEnterpriseClient()) {
        m_calls.runEnterpriseClient();
        skip = notSetUp;
    }
    if (doLogin && !skip) {
        // The login box's result is the login state: logged in exactly when it succeeded.
        std::uint32_t loggedInSerial = m_serial;
        m_loginState = m_calls.login(handle(), serial, &loggedInSerial);
        if (m_loginState == 0)
            m_serial = loggedInSerial;
    }
    StopBusyAnimation();
}

// True means the caller may go on. A PIN is asked for only when somebody is logged in and
// RequirePINCodeToLogout is present and nonzero; only IDCANCEL from the dialog then stops the
// caller.
bool HiddenDialog::ConfirmLogoutPin()
{
    if (!loggedIn())
        return true;
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kClientSettingsKey) != win::ERROR_SUCCESS)
        return true;
    if (key.readDword(u"RequirePINCodeToLogout").value_or(0) == 0)
        return true;
    StartBusyAnimation();
    const int answer = m_options.runPinDialog(this);
    StopBusyAnimation();
    return answer != ui::IDCANCEL;
}

void HiddenDialog::LogoutCommand()
{
    // With nobody logged in there is nothing to confirm, so no PIN is asked for.
    if (m_serial == 0)
        return;
    if (!ConfirmLogoutPin())
        return;
    // The login state is cleared only when the library reports 0, so a failed logout leaves the
    // user shown as logged in.
    if (m_calls.logout(m_serial) == 0) {
        m_serial = 0;
        m_loginState = kNotLoggedIn;
    }
}

// Logs out without asking for a PIN, unlike LogoutCommand().
void HiddenDialog::LogoutToken()
{
    if (m_serial != 0 && m_calls.logout(m_serial) == 0) {
        m_serial = 0;
        m_loginState = kNotLoggedIn;
    }
}

void HiddenDialog::ExitCommand()
{
    if (!ConfirmLogoutPin())
        return;
    if (!loggedIn()) {
        ShutDownTray();
        return;
    }
    // Only a result of 0 from the timed warning goes on to shut down; anything else leaves the
    // tray running with the login untouched.
    if (m_calls.showExitTimedWarning(handle()) == 0)
        ShutDownTray();
}

} // namespace zxp::tray
