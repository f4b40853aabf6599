#pragma once
// Everything the tray program asks of its neighbours, the token library and the front-end API, in
// one seam: the program binds it to their exports, tests answer with any state and record what the
// tray asked. Names and results are the exports' own.
#include "ui/WindowHandle.h"

#include <QIcon>

#include <cstdint>
#include <string>
#include <vector>

namespace zxp::tray {

class TrayCalls
{
public:
    virtual ~TrayCalls() = default;

    // ---- token library ----
    virtual std::uint32_t waitForServiceStart() = 0;
    virtual std::uint32_t initialise() = 0;
    virtual void uninitialise() = 0;
    virtual std::uint32_t lastError() = 0;
    // 0 and the serial of the first token present; 0xC01C0002 when none is.
    virtual std::uint32_t findFirstToken(std::uint32_t* serial) = 0;
    virtual std::uint32_t isTokenSetup(std::uint32_t serial) = 0;
    virtual std::uint32_t logout(std::uint32_t serial) = 0;
    virtual std::uint32_t addTokenEventWindow(void* window, std::uint32_t message) = 0;
    virtual std::uint32_t removeTokenEventWindow(void* window) = 0;
    virtual std::uint32_t passwordExpiration(std::uint32_t serial, std::uint32_t* ageLimitDays,
                                             std::uint64_t* stamp) = 0;
    virtual bool isRemoteSession() = 0;

    // ---- front-end API: start-up and state ----
    virtual bool installNeedsReboot() = 0;
    virtual bool grabSingleInstance() = 0;
    virtual void releaseSingleInstance() = 0;
    virtual bool assetsPresent() = 0;
    virtual void explorerRefresh() = 0;
    // Writes or removes the user's desktop Shredder launcher.
    virtual void installDesktopShredder(bool shown) = 0;
    virtual void migrateUserSettings() = 0;
    virtual void importUserSettings() = 0;
    virtual void exportUserSettings() = 0;
    virtual std::uint32_t insertTokenAndResolveLogin(std::uint32_t* loggedInSerial) = 0;
    virtual void cleanDecryptedDocuments() = 0;
    virtual std::uint32_t autoLogin(std::uint32_t* serial) = 0;
    virtual bool isEnterpriseClient() = 0;
    virtual bool isAdministrator() = 0;
    virtual bool isOfflineStandalone() = 0;
    // The tray runs as the superuser (the removable-media detector is a user's program, not root's).
    virtual bool runsAsRoot() = 0;
    virtual bool haveSetupToken() = 0;
    virtual bool policyTest(std::uint32_t serial, std::uint32_t mask) = 0;
    virtual bool policyDisableLogoutUi(std::uint32_t serial) = 0;
    virtual bool showWelcomeBubble() = 0;
    virtual bool showSplashAtStartup() = 0;
    virtual bool showLoginBoxAtStartup() = 0;
    virtual bool showLoginBoxOnTokenArrival() = 0;
    // 0 when the settings changed since the last call; `reset` closes the watches.
    virtual std::uint32_t settingsChanged(bool reset) = 0;
    virtual std::uint32_t querySetting(const char16_t* name, std::uint32_t defaultValue) = 0;
    virtual std::uint32_t queryUserSetting(const char16_t* name, std::uint32_t defaultValue) = 0;
    virtual std::uint32_t queryMachineSetting(const char16_t* name, std::uint32_t defaultValue) = 0;
    virtual std::uint32_t canLogout() = 0; // non-zero while another program blocks the logout
    virtual std::uint32_t isSessionInactive(std::uint32_t milliseconds) = 0;
    virtual bool isScreenSaverActive() = 0;

    // ---- front-end API: what the menu shows ----
    // 0 and the policy word; non-zero when it cannot be read.
    virtual std::uint32_t policyFlags(std::uint32_t serial, std::uint32_t* flags) = 0;
    // 0 and the help desk's menu text (empty: the default text); non-zero when there is no help desk.
    virtual std::uint32_t helpDeskMenuText(std::u16string& text) = 0;
    virtual bool policyDisablePasswordChangeUi(std::uint32_t serial) = 0;
    virtual bool policyDisableKeyTransferUi(std::uint32_t serial) = 0;
    virtual void fdeState(bool* installed, bool* recovery) = 0;
    // The clipboard holds text (false also when it cannot be read).
    virtual bool clipboardHasText() = 0;
    virtual bool canEncryptRme(std::uint32_t serial) = 0;
    virtual bool rmeOpen(std::uint32_t serial) = 0;
    virtual bool rmeSuspended(std::uint32_t serial) = 0;
    virtual bool canSuspendRme(std::uint32_t serial) = 0;
    virtual std::uint32_t doubleClickAction() = 0;

    // ---- front-end API: programs started ----
    virtual void runVdMan(bool automount) = 0;
    virtual void checkFdeForceChangePassword() = 0;
    virtual void manageFde() = 0;
    virtual void manageRme(bool hide) = 0;
    virtual void recoverFde() = 0;
    virtual void changeFdePassword() = 0;
    virtual void runZovo() = 0;
    virtual void launchZxpLoy() = 0;
    virtual void runEnterpriseClient() = 0;
    virtual bool isUpdaterAllowed() = 0;
    virtual bool isUpdaterRunning() = 0;
    virtual void runUpdater(bool checkRunning, bool startup, bool manual, bool clean) = 0;
    virtual void updaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum) = 0;
    virtual bool updaterCanPostponeEx(std::int64_t postpone, std::int64_t maximum) = 0;
    virtual bool updaterCanPostpone() = 0;
    virtual void doStartupTasks() = 0;
    virtual void runKeyFileBackup() = 0;
    virtual void runKeyFileUtility() = 0;
    // A program of the suite by its system name, with an argument vector and no shell.
    virtual std::uint32_t startProgram(const std::string& name, const std::vector<std::string>& args) = 0;
    // The key-transfer wizard of the key-transfer library, when that library is installed.
    virtual bool runKeyTransferWizard(std::uint32_t serial, WindowHandle owner) = 0;
    virtual void openFolder(const std::string& path) = 0;
    // Where the virtual-disk library is installed (it may be missing).
    virtual std::string virtualDiskLibraryPath() = 0;
    // The container manager's window title, as its own texts give it.
    virtual std::u16string vdManagerTitle() = 0;
    // The password dialog: fills the 20-byte digest; 0x401C000A when cancelled.
    virtual std::uint32_t enterPassword(WindowHandle owner, const std::u16string& prompt, std::uint8_t* digest) = 0;
    // 0 when the key-file holds the key.
    virtual std::uint32_t findEncryptionKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId) = 0;

    // ---- message-and-file library: the clipboard ----
    virtual std::uint32_t clipboardEncrypt(WindowHandle owner) = 0;
    virtual std::uint32_t clipboardDecrypt(WindowHandle owner) = 0;
    virtual std::uint32_t clipboardClear() = 0;
    // The text encryption tool; returns once it runs.
    virtual void runTextEncryption() = 0;

    // ---- front-end API: windows ----
    virtual void reportDirect(const std::u16string& caption, const std::u16string& message, std::uint32_t icon) = 0;
    virtual void reportStatus(std::uint32_t status, std::uint32_t extended, const std::u16string& leading) = 0;
    virtual void reportOne(std::uint32_t status) = 0;
    virtual void reportWithText(WindowHandle owner, std::uint32_t status, const std::u16string& text) = 0;
    virtual void reportWithContext(std::uint32_t status, std::uint32_t extended, const std::u16string& context) = 0;
    virtual void reportContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) = 0;
    virtual std::uint32_t login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut) = 0;
    virtual void showSetupRefusal(WindowHandle owner) = 0;
    virtual std::uint32_t showExitTimedWarning(WindowHandle owner) = 0;
    virtual void showInactivityWarning(WindowHandle owner) = 0;
    virtual std::uint32_t canChangePassword(std::uint32_t serial) = 0;
    virtual std::uint32_t changePassword(WindowHandle owner, std::uint32_t serial) = 0;
    virtual void showSplash(WindowHandle owner, std::uint32_t serial, std::uint32_t milliseconds) = 0;
    virtual void aboutBox(WindowHandle owner, std::uint32_t serial) = 0;
    virtual void showHelp() = 0;
    virtual void keyManager(WindowHandle owner, std::uint32_t serial) = 0;
    virtual void showHelpDesk() = 0;
    virtual void askSuspendPolicy(WindowHandle owner, std::uint32_t serial) = 0;
    virtual void reEnablePolicy(std::uint32_t serial) = 0;

    // A line in the program's log file.
    virtual void log(const std::u16string& line) = 0;
    // A line for the user on the terminal the program was started from (standard error).
    virtual void tellTerminal(const std::u16string& line) = 0;

    // ---- images ----
    // An icon of the graphics-asset bundle (null when missing).
    virtual QIcon loadIcon(std::uint32_t id) = 0;
};

// The seam bound to the libraries' exports.
TrayCalls& libraryTrayCalls();

} // namespace zxp::tray
