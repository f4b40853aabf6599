/*
 * Lets a tray test script what the system would answer and then read back what the tray did. A
 * test fills in the answer fields, hands the object to a dialog, triggers something, and looks at
 * the call list or at the separate lists of started programs, opened folders, log lines and
 * terminal lines. Nothing here empties those lists, so a test clears the call list itself when
 * creating the dialog has already added entries. Answers may be changed while a dialog is alive.
 * Tests declare this object before the dialog, so it is destroyed after it.
 */
#pragma once
// A TrayCalls double: answers from its public fields and records every call by name (with its
// arguments where they matter), so a test reads what the tray asked for, in order.
#include "desktop/tray/TrayCalls.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zxp::tray::testing {

class FakeTrayCalls : public TrayCalls
{
public:
    // ---- answers ----
    std::uint32_t serviceStatus = 0;
    std::uint32_t initialiseStatus = 0;
    std::uint32_t extendedError = 0;
    std::uint32_t presentSerial = 0; // 0: no token present
    std::uint32_t tokenSetupStatus = 0;
    std::uint32_t logoutStatus = 0;
    std::uint32_t ageLimit = 0;
    std::uint64_t ageStamp = 0;
    std::uint32_t ageStatus = 0;
    bool remote = false;
    bool needsReboot = false;
    bool singleInstance = true;
    bool assets = true;
    std::uint32_t insertStatus = 0;
    std::uint32_t loggedInSerial = 0;
    std::uint32_t autoLoginSerial = 0; // non-zero: a stored auto-login credential logs this in
    bool enterprise = false;
    bool administrator = false;
    bool offline = false;
    bool root = false;
    // True by default, so a token counts as set up unless a test says otherwise. The
    // managed-machine test clears it, together with turning enterprise on, and expects no login
    // box.
    bool setupToken = true;
    // May be changed under a live dialog: the shredder test sets a bit, then puts zero back, and
    // expects the icon to go and return.
    std::uint32_t policy = 0; // the bits policyTest finds set
    // When set, ShutDownTray is expected to finish without any logout call.
    bool disableLogoutUi = false;
    bool welcome = false;
    bool splash = false;
    bool loginAtStartup = true;
    bool loginOnArrival = true;
    // The sense is the reverse of a bool: the default 1 means nothing changed, so a fired settings
    // timer exports nothing unless a test sets 0.
    std::uint32_t settingsStatus = 1; // 0: changed
    // Three separate maps, so one name can hold a different value for each kind of query. Entries
    // are added by name, for example DetectionMethod = 1 to turn inactivity detection on.
    std::map<std::u16string, std::uint32_t> settings;
    std::map<std::u16string, std::uint32_t> userSettings;
    std::map<std::u16string, std::uint32_t> machineSettings;
    std::uint32_t logoutBlocked = 0;
    std::uint32_t inactive = 0;
    bool screenSaver = false;
    // Off by default, which keeps the updater out of tests that are not about it. The
    // settings-timer test turns it on and then varies remote, canPostpone and updaterRunning.
    bool updaterAllowed = false;
    bool updaterRunning = false;
    // False means the update may not wait. The settings timer then starts the updater, provided
    // the session is not remote and no updater is running.
    bool canPostpone = true;
    bool keyTransferInstalled = false;
    // With this default and a zero loginSerial, a login box that opens leaves the tray logged out.
    // The arrival row of the token-event table depends on that.
    std::uint32_t loginResult = 0x401C000A;
    std::uint32_t loginSerial = 0;
    std::uint32_t exitWarningResult = 0;
    std::uint32_t canChangeResult = 0;
    std::uint32_t changePasswordResult = 0;
    std::uint32_t policyStatus = 0;
    // An optional, so that having no text at all can be told apart from having an empty one.
    std::optional<std::u16string> helpDesk;
    bool passwordChangeUiDisabled = false;
    bool keyTransferUiDisabled = false;
    bool fdeInstalled = false;
    bool fdeRecovery = false;
    bool clipboardText = false;
    bool rmeCanEncrypt = false;
    bool rmeIsOpen = false;
    bool rmeIsSuspended = false;
    bool rmeCanSuspend = false;
    std::uint32_t dblClickAction = 1;
    std::uint32_t clipboardStatus = 0;
    // Runs inside a modal call, as events dispatched by its loop would.
    std::function<void()> duringLogin;

    // ---- what the tray asked ----
    std::vector<std::string> calls;
    // The virtual-disk library to load; the password dialog's answer and digest; keys the key-file holds.
    std::string vdLibraryPath;
    std::uint32_t passwordResult = 0;
    std::uint8_t passwordDigestByte = 0x5A;
    // Key id and sub-id, in the widths and order of the last two arguments of findEncryptionKey.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> keysHeld;
    // Program name and argument list, in the shape startProgram receives them.
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    // Repeats are kept, which is how the mount test can prove that a folder opened once and not
    // twice.
    std::vector<std::string> opened;
    // One entry per line logged, so a test can count them: the icon-retry test expects a single
    // line after two failed attempts.
    std::vector<std::u16string> logged;
    std::vector<std::u16string> told; // lines for the terminal
    std::vector<std::u16string> reports;
    // The error reports' codes: "one <status>" or "context <status> <extended>", in hexadecimal.
    std::vector<std::string> reportedCodes;

    // The name must include the recorded arguments. Serials are written in decimal, so a logout of
    // serial 0x1234 is looked up as "logout 4660".
    bool called(const std::string& name) const;
    // Used to show that a repeated request had one effect, such as a single uninitialise after two
    // calls of EndSession(true).
    std::size_t count(const std::string& name) const;
    // Index of the first call of `name`, or -1.
    int indexOf(const std::string& name) const;

    std::uint32_t waitForServiceStart() override;
    std::uint32_t initialise() override;
    void uninitialise() override;
    std::uint32_t lastError() override;
    std::uint32_t findFirstToken(std::uint32_t* serial) override;
    std::uint32_t isTokenSetup(std::uint32_t serial) override;
    std::uint32_t logout(std::uint32_t serial) override;
    std::uint32_t addTokenEventWindow(void* window, std::uint32_t message) override;
    std::uint32_t removeTokenEventWindow(void* window) override;
    std::uint32_t passwordExpiration(std::uint32_t serial, std::uint32_t* ageLimitDays, std::uint64_t* stamp) override;
    bool isRemoteSession() override;
    bool installNeedsReboot() override;
    bool grabSingleInstance() override;
    void releaseSingleInstance() override;
    bool assetsPresent() override;
    void explorerRefresh() override;
    // The sign tells creation from removal, since both come through this one method. The shredder
    // test filters the call list by the "launcher" prefix and compares the signs in order.
    void installDesktopShredder(bool shown) override { note(shown ? "launcher+" : "launcher-"); }
    void migrateUserSettings() override;
    void importUserSettings() override;
    void exportUserSettings() override;
    std::uint32_t insertTokenAndResolveLogin(std::uint32_t* serial) override;
    void cleanDecryptedDocuments() override;
    std::uint32_t autoLogin(std::uint32_t* serial) override;
    bool isEnterpriseClient() override;
    bool isAdministrator() override;
    bool isOfflineStandalone() override;
    // Answers without a note, so asking this cannot upset a test that expects an empty or an exact
    // call list.
    bool runsAsRoot() override { return root; }
    bool haveSetupToken() override;
    bool policyTest(std::uint32_t serial, std::uint32_t mask) override;
    bool policyDisableLogoutUi(std::uint32_t serial) override;
    bool showWelcomeBubble() override;
    bool showSplashAtStartup() override;
    bool showLoginBoxAtStartup() override;
    bool showLoginBoxOnTokenArrival() override;
    // The flag is recorded as a digit: start-up leaves "settingsChanged 0" and shutdown
    // "settingsChanged 1".
    std::uint32_t settingsChanged(bool reset) override;
    std::uint32_t querySetting(const char16_t* name, std::uint32_t defaultValue) override;
    std::uint32_t queryUserSetting(const char16_t* name, std::uint32_t defaultValue) override;
    std::uint32_t queryMachineSetting(const char16_t* name, std::uint32_t defaultValue) override;
    std::uint32_t canLogout() override;
    std::uint32_t isSessionInactive(std::uint32_t milliseconds) override;
    bool isScreenSaverActive() override;
    std::uint32_t policyFlags(std::uint32_t serial, std::uint32_t* flags) override;
    std::uint32_t helpDeskMenuText(std::u16string& text) override;
    bool policyDisablePasswordChangeUi(std::uint32_t serial) override;
    bool policyDisableKeyTransferUi(std::uint32_t serial) override;
    void fdeState(bool* installed, bool* recovery) override;
    bool clipboardHasText() override;
    bool canEncryptRme(std::uint32_t serial) override;
    bool rmeOpen(std::uint32_t serial) override;
    bool rmeSuspended(std::uint32_t serial) override;
    bool canSuspendRme(std::uint32_t serial) override;
    std::uint32_t doubleClickAction() override;
    // The flag is part of the recorded name, so tests look for "runVdMan 1" after a login or
    // logout.
    void runVdMan(bool automount) override;
    void checkFdeForceChangePassword() override;
    void manageFde() override;
    void manageRme(bool hide) override;
    void recoverFde() override;
    void changeFdePassword() override;
    void runZovo() override;
    void launchZxpLoy() override;
    void runEnterpriseClient() override;
    bool isUpdaterAllowed() override;
    bool isUpdaterRunning() override;
    // The four flags are recorded as digits in parameter order: "runUpdater 1000" is checkRunning
    // set and startup, manual and clean not set.
    void runUpdater(bool checkRunning, bool startup, bool manual, bool clean) override;
    void updaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum) override;
    bool updaterCanPostponeEx(std::int64_t postpone, std::int64_t maximum) override;
    bool updaterCanPostpone() override;
    void doStartupTasks() override;
    void runKeyFileBackup() override;
    void runKeyFileUtility() override;
    std::uint32_t startProgram(const std::string& name, const std::vector<std::string>& args) override;
    bool runKeyTransferWizard(std::uint32_t serial, WindowHandle owner) override;
    void openFolder(const std::string& path) override;
    std::string virtualDiskLibraryPath() override { return vdLibraryPath; }
    std::u16string vdManagerTitle() override { return u"Zentrox+ ZxpVDMan"; }
    std::uint32_t enterPassword(WindowHandle owner, const std::u16string& prompt, std::uint8_t* digest) override;
    std::uint32_t findEncryptionKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId) override;
    void reportContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) override;
    void reportDirect(const std::u16string& caption, const std::u16string& message, std::uint32_t icon) override;
    void reportStatus(std::uint32_t status, std::uint32_t extended, const std::u16string& leading) override;
    void reportOne(std::uint32_t status) override;
    void reportWithText(WindowHandle owner, std::uint32_t status, const std::u16string& text) override;
    std::uint32_t clipboardEncrypt(WindowHandle owner) override;
    std::uint32_t clipboardDecrypt(WindowHandle owner) override;
    std::uint32_t clipboardClear() override;
    void runTextEncryption() override;
    void reportWithContext(std::uint32_t status, std::uint32_t extended, const std::u16string& context) override;
    std::uint32_t login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut) override;
    void showSetupRefusal(WindowHandle owner) override;
    std::uint32_t showExitTimedWarning(WindowHandle owner) override;
    void showInactivityWarning(WindowHandle owner) override;
    std::uint32_t canChangePassword(std::uint32_t serial) override;
    std::uint32_t changePassword(WindowHandle owner, std::uint32_t serial) override;
    void showSplash(WindowHandle owner, std::uint32_t serial, std::uint32_t milliseconds) override;
    void aboutBox(WindowHandle owner, std::uint32_t serial) override;
    void showHelp() override;
    void keyManager(WindowHandle owner, std::uint32_t serial) override;
    void showHelpDesk() override;
    void askSuspendPolicy(WindowHandle owner, std::uint32_t serial) override;
    void reEnablePolicy(std::uint32_t serial) override;
    void log(const std::u16string& line) override;
    // Goes to its own list and not to the call list, so terminal text has to be checked through
    // told.
    void tellTerminal(const std::u16string& line) override { told.push_back(line); }
    QIcon loadIcon(std::uint32_t id) override;

private:
    // Appends and never merges equal names. Both the order checks and the counts rest on that.
    void note(std::string name) { calls.push_back(std::move(name)); }
};

} // namespace zxp::tray::testing
