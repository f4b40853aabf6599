/*
 * Stands in for everything the tray asks of the system around it: answers come from public fields
 * a test presets, and actions are only written down. note() puts actions into calls in the order
 * they happen, and called(), count() and indexOf() read that list back. Plain queries mostly leave
 * no entry, so a test can't tell from calls whether they were made. Message texts collect in
 * reports, formatted codes in reportedCodes, started programs in started, opened folders in opened
 * and log lines in logged. Nothing here empties these lists; a test that reuses a fake clears them
 * itself.
 */
#include "desktop/tray/tests/FakeTrayCalls.h"

#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <cstdio>

namespace zxp::tray::testing {

namespace {
// One digit per flag, so several flags can be run together in one entry, as runUpdater does.
std::string b(bool v)
{
    return v ? "1" : "0";
}
// Eight digits padded with zeros plus the terminator fill the nine characters exactly: 0x21
// becomes "00000021".
std::string hex(std::uint32_t v)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(v));
    return text;
}
// The default is for names missing from the table. An entry of 0 is an answer in its own right and
// comes back as 0. The name is turned into a string for the search, so it must not be null.
std::uint32_t lookup(const std::map<std::u16string, std::uint32_t>& table, const char16_t* name, std::uint32_t def)
{
    const auto it = table.find(name);
    return it == table.end() ? def : it->second;
}
} // namespace

// Matches the whole entry, arguments included: "logout" does not find "logout 4660".
bool FakeTrayCalls::called(const std::string& name) const
{
    return indexOf(name) >= 0;
}

std::size_t FakeTrayCalls::count(const std::string& name) const
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

// Gives the first match only, or -1 for none. Tests that compare two positions must rule out -1,
// since it sorts before every real one.
int FakeTrayCalls::indexOf(const std::string& name) const
{
    const auto it = std::find(calls.begin(), calls.end(), name);
    return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
}

std::uint32_t FakeTrayCalls::waitForServiceStart()
{
    note("waitForServiceStart");
    return serviceStatus;
}
std::uint32_t FakeTrayCalls::initialise()
{
    note("initialise");
    return initialiseStatus;
}
void FakeTrayCalls::uninitialise()
{
    note("uninitialise");
}
// Reading the code doesn't clear it: each call returns the same extendedError until the test
// changes it, and no entry is logged.
std::uint32_t FakeTrayCalls::lastError()
{
    return extendedError;
}
// A presentSerial of 0 stands for no token. The caller's variable is then left as it was, and a
// null pointer is accepted in either case.
std::uint32_t FakeTrayCalls::findFirstToken(std::uint32_t* serial)
{
    if (presentSerial == 0)
        return 0xC01C0002;
    if (serial != nullptr)
        *serial = presentSerial;
    return 0;
}
// Ignores the serial, so the one status applies to whatever token is asked about; 0 means set up.
std::uint32_t FakeTrayCalls::isTokenSetup(std::uint32_t)
{
    return tokenSetupStatus;
}
// The serial is logged in decimal, so 0x1234 is found as "logout 4660". The entry is made even
// when logoutStatus is a failure.
std::uint32_t FakeTrayCalls::logout(std::uint32_t serial)
{
    note("logout " + std::to_string(serial));
    return logoutStatus;
}
// A null window gets an entry of its own, without the message number, so a registration made
// before the window exists shows up in the log.
std::uint32_t FakeTrayCalls::addTokenEventWindow(void* window, std::uint32_t message)
{
    note(window != nullptr ? "addTokenEventWindow " + std::to_string(message) : "addTokenEventWindow null");
    return 0;
}
std::uint32_t FakeTrayCalls::removeTokenEventWindow(void*)
{
    note("removeTokenEventWindow");
    return 0;
}
// Both outputs are written whatever ageStatus says, and neither pointer is checked, so callers
// must pass real variables.
std::uint32_t FakeTrayCalls::passwordExpiration(std::uint32_t, std::uint32_t* limit, std::uint64_t* stamp)
{
    *limit = ageLimit;
    *stamp = ageStamp;
    return ageStatus;
}
bool FakeTrayCalls::isRemoteSession()
{
    return remote;
}
bool FakeTrayCalls::installNeedsReboot()
{
    return needsReboot;
}
// Logged even when the answer is false, so a test can check that a refused start did try for the
// instance.
bool FakeTrayCalls::grabSingleInstance()
{
    note("grabSingleInstance");
    return singleInstance;
}
void FakeTrayCalls::releaseSingleInstance()
{
    note("releaseSingleInstance");
}
bool FakeTrayCalls::assetsPresent()
{
    return assets;
}
void FakeTrayCalls::explorerRefresh()
{
    note("explorerRefresh");
}
void FakeTrayCalls::migrateUserSettings()
{
    note("migrateUserSettings");
}
void FakeTrayCalls::importUserSettings()
{
    note("importUserSettings");
}
void FakeTrayCalls::exportUserSettings()
{
    note("exportUserSettings");
}
// Hands out loggedInSerial even along with a failing insertStatus. The two fields are independent,
// so a test that wants a failed insertion without a login leaves the serial at 0.
std::uint32_t FakeTrayCalls::insertTokenAndResolveLogin(std::uint32_t* serial)
{
    note("insertTokenAndResolveLogin");
    if (serial != nullptr)
        *serial = loggedInSerial;
    return insertStatus;
}
void FakeTrayCalls::cleanDecryptedDocuments()
{
    note("cleanDecryptedDocuments");
}
// The attempt is logged before the outcome is decided. An autoLoginSerial of 0 makes it fail with
// the caller's variable untouched.
std::uint32_t FakeTrayCalls::autoLogin(std::uint32_t* serial)
{
    note("autoLogin");
    if (autoLoginSerial == 0)
        return 0xC01C0002;
    if (serial != nullptr)
        *serial = autoLoginSerial;
    return 0;
}
bool FakeTrayCalls::isEnterpriseClient()
{
    return enterprise;
}
bool FakeTrayCalls::isAdministrator()
{
    return administrator;
}
bool FakeTrayCalls::isOfflineStandalone()
{
    return offline;
}
bool FakeTrayCalls::haveSetupToken()
{
    return setupToken;
}
// One shared bit is enough: with policy at 0x200, a mask of 0x300 gives true and 0x100 gives
// false. The serial plays no part.
bool FakeTrayCalls::policyTest(std::uint32_t, std::uint32_t mask)
{
    return (policy & mask) != 0;
}
bool FakeTrayCalls::policyDisableLogoutUi(std::uint32_t)
{
    return disableLogoutUi;
}
bool FakeTrayCalls::showWelcomeBubble()
{
    return welcome;
}
bool FakeTrayCalls::showSplashAtStartup()
{
    return splash;
}
bool FakeTrayCalls::showLoginBoxAtStartup()
{
    return loginAtStartup;
}
bool FakeTrayCalls::showLoginBoxOnTokenArrival()
{
    return loginOnArrival;
}
std::uint32_t FakeTrayCalls::settingsChanged(bool reset)
{
    note(std::string("settingsChanged ") + b(reset));
    return settingsStatus;
}
// Settings, user settings and machine settings are three separate tables. A value put in one is
// not seen through the other two queries, which then return the caller's default.
std::uint32_t FakeTrayCalls::querySetting(const char16_t* name, std::uint32_t def)
{
    return lookup(settings, name, def);
}
std::uint32_t FakeTrayCalls::queryUserSetting(const char16_t* name, std::uint32_t def)
{
    return lookup(userSettings, name, def);
}
std::uint32_t FakeTrayCalls::queryMachineSetting(const char16_t* name, std::uint32_t def)
{
    return lookup(machineSettings, name, def);
}
std::uint32_t FakeTrayCalls::canLogout()
{
    return logoutBlocked;
}
// The period asked for is logged but has no effect on the answer. A test checks the threshold
// through the entry and sets the outcome through inactive.
std::uint32_t FakeTrayCalls::isSessionInactive(std::uint32_t milliseconds)
{
    note("isSessionInactive " + std::to_string(milliseconds));
    return inactive;
}
bool FakeTrayCalls::isScreenSaverActive()
{
    return screenSaver;
}
// Returns the same policy word that policyTest checks, and writes it even when policyStatus
// reports a failure. The pointer must not be null.
std::uint32_t FakeTrayCalls::policyFlags(std::uint32_t, std::uint32_t* flags)
{
    *flags = policy;
    return policyStatus;
}
// An unset helpDesk empties the text and fails. One that is set to an empty string succeeds, so
// the two cases can be tested apart.
std::uint32_t FakeTrayCalls::helpDeskMenuText(std::u16string& text)
{
    text = helpDesk.value_or(std::u16string());
    return helpDesk ? 0 : 0xC01C0002;
}
bool FakeTrayCalls::policyDisablePasswordChangeUi(std::uint32_t)
{
    return passwordChangeUiDisabled;
}
bool FakeTrayCalls::policyDisableKeyTransferUi(std::uint32_t)
{
    return keyTransferUiDisabled;
}
// Fills both outputs without checking them, so neither may be null.
void FakeTrayCalls::fdeState(bool* installed, bool* recovery)
{
    *installed = fdeInstalled;
    *recovery = fdeRecovery;
}
bool FakeTrayCalls::clipboardHasText()
{
    return clipboardText;
}
bool FakeTrayCalls::canEncryptRme(std::uint32_t)
{
    return rmeCanEncrypt;
}
bool FakeTrayCalls::rmeOpen(std::uint32_t)
{
    return rmeIsOpen;
}
bool FakeTrayCalls::rmeSuspended(std::uint32_t)
{
    return rmeIsSuspended;
}
bool FakeTrayCalls::canSuspendRme(std::uint32_t)
{
    return rmeCanSuspend;
}
std::uint32_t FakeTrayCalls::doubleClickAction()
{
    return dblClickAction;
}
void FakeTrayCalls::runVdMan(bool automount)
{
    note("runVdMan " + b(automount));
}
void FakeTrayCalls::checkFdeForceChangePassword()
{
    note("checkFdeForceChangePassword");
}
void FakeTrayCalls::manageFde()
{
    note("manageFde");
}
void FakeTrayCalls::manageRme(bool hide)
{
    note("manageRme " + b(hide));
}
void FakeTrayCalls::recoverFde()
{
    note("recoverFde");
}
void FakeTrayCalls::changeFdePassword()
{
    note("changeFdePassword");
}
void FakeTrayCalls::runZovo()
{
    note("runZovo");
}
void FakeTrayCalls::launchZxpLoy()
{
    note("launchZxpLoy");
}
void FakeTrayCalls::runEnterpriseClient()
{
    note("runEnterpriseClient");
}
bool FakeTrayCalls::isUpdaterAllowed()
{
    return updaterAllowed;
}
bool FakeTrayCalls::isUpdaterRunning()
{
    return updaterRunning;
}
// The four digits follow the parameter order: a manual run with the other flags off is "runUpdater
// 0010".
void FakeTrayCalls::runUpdater(bool checkRunning, bool startup, bool manual, bool clean)
{
    note("runUpdater " + b(checkRunning) + b(startup) + b(manual) + b(clean));
}
// The values are always zero. Whether postponing is allowed comes from canPostpone, which both of
// the queries below return without looking at any amounts.
void FakeTrayCalls::updaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum)
{
    note("updaterPostponeValues");
    *postpone = 0;
    *maximum = 0;
}
bool FakeTrayCalls::updaterCanPostponeEx(std::int64_t, std::int64_t)
{
    return canPostpone;
}
bool FakeTrayCalls::updaterCanPostpone()
{
    return canPostpone;
}
void FakeTrayCalls::doStartupTasks()
{
    note("doStartupTasks");
}
void FakeTrayCalls::runKeyFileBackup()
{
    note("runKeyFileBackup");
}
void FakeTrayCalls::runKeyFileUtility()
{
    note("runKeyFileUtility");
}
// The entry in calls holds only the name; the arguments are kept in started, in the same order as
// the starts. The result is always 0, so a failed start can't be played through here.
std::uint32_t FakeTrayCalls::startProgram(const std::string& name, const std::vector<std::string>& args)
{
    note("startProgram " + name);
    started.emplace_back(name, args);
    return 0;
}
// The attempt is logged before the answer, so repeated tries can be counted even while the wizard
// is reported as not installed.
bool FakeTrayCalls::runKeyTransferWizard(std::uint32_t, WindowHandle)
{
    note("runKeyTransferWizard");
    return keyTransferInstalled;
}
void FakeTrayCalls::openFolder(const std::string& path)
{
    note("openFolder");
    opened.push_back(path);
}
// The prompt goes into reports next to the error texts, so a test that counts reports has to allow
// for it. Only a result of 0 fills the digest, with 20 copies of passwordDigestByte, so the buffer
// must have room for 20 bytes.
std::uint32_t FakeTrayCalls::enterPassword(WindowHandle, const std::u16string& prompt, std::uint8_t* digest)
{
    note("enterPassword");
    reports.push_back(prompt);
    if (passwordResult == 0)
        std::fill(digest, digest + 20, passwordDigestByte);
    return passwordResult;
}
// The id and the sub-id must match the same entry in keysHeld; a held id with another sub-id
// counts as not found.
std::uint32_t FakeTrayCalls::findEncryptionKey(std::uint32_t, std::uint32_t keyId, std::uint16_t keySubId)
{
    const bool held = std::find(keysHeld.begin(), keysHeld.end(), std::make_pair(keyId, keySubId)) != keysHeld.end();
    return held ? 0 : 0xC01C0002;
}
// The status goes into the entry in decimal, unlike the hex used in reportedCodes, and the context
// goes into reports.
void FakeTrayCalls::reportContext(WindowHandle, std::uint32_t status, const std::u16string& context)
{
    note("reportContext " + std::to_string(status));
    reports.push_back(context);
}
// Keeps the message and the icon number; the first text is dropped, so tests can't check it.
void FakeTrayCalls::reportDirect(const std::u16string&, const std::u16string& message, std::uint32_t icon)
{
    note("reportDirect " + std::to_string(icon));
    reports.push_back(message);
}
void FakeTrayCalls::reportStatus(std::uint32_t, std::uint32_t, const std::u16string& leading)
{
    note("reportStatus");
    reports.push_back(leading);
}
void FakeTrayCalls::reportWithText(WindowHandle, std::uint32_t, const std::u16string& text)
{
    note("reportWithText");
    reports.push_back(text);
}
std::uint32_t FakeTrayCalls::clipboardEncrypt(WindowHandle)
{
    note("clipboardEncrypt");
    return clipboardStatus;
}
std::uint32_t FakeTrayCalls::clipboardDecrypt(WindowHandle)
{
    note("clipboardDecrypt");
    return clipboardStatus;
}
std::uint32_t FakeTrayCalls::clipboardClear()
{
    note("clipboardClear");
    return clipboardStatus;
}
void FakeTrayCalls::runTextEncryption()
{
    note("runTextEncryption");
}
// Adds to reportedCodes but not to reports, since there is no text. The "one" prefix tells it
// apart from the "context" lines of reportWithContext.
void FakeTrayCalls::reportOne(std::uint32_t status)
{
    note("reportOne");
    reportedCodes.push_back("one " + hex(status));
}
// Splits the report in two: the wording goes to reports and both codes, in hex, to reportedCodes,
// for example "context C01C0005 C0050001".
void FakeTrayCalls::reportWithContext(std::uint32_t status, std::uint32_t extended, const std::u16string& context)
{
    note("reportWithContext");
    reports.push_back(context);
    reportedCodes.push_back("context " + hex(status) + " " + hex(extended));
}
// The duringLogin hook runs while the box would be open, so a test can send events to the dialog
// in the middle of a login. The result is read after the hook, which may therefore still change
// it. The serial is handed out only on a result of 0.
std::uint32_t FakeTrayCalls::login(WindowHandle, std::uint32_t, std::uint32_t* serialOut)
{
    note("login");
    if (duringLogin)
        duringLogin();
    if (loginResult == 0 && serialOut != nullptr)
        *serialOut = loginSerial;
    return loginResult;
}
void FakeTrayCalls::showSetupRefusal(WindowHandle)
{
    note("showSetupRefusal");
}
// A result of 0 lets the exit go on; a test sets another value to play a user who stays.
std::uint32_t FakeTrayCalls::showExitTimedWarning(WindowHandle)
{
    note("showExitTimedWarning");
    return exitWarningResult;
}
void FakeTrayCalls::showInactivityWarning(WindowHandle)
{
    note("showInactivityWarning");
}
std::uint32_t FakeTrayCalls::canChangePassword(std::uint32_t)
{
    return canChangeResult;
}
// Logged whatever the result, whereas the canChangePassword query above leaves no trace.
std::uint32_t FakeTrayCalls::changePassword(WindowHandle, std::uint32_t)
{
    note("changePassword");
    return changePasswordResult;
}
void FakeTrayCalls::showSplash(WindowHandle, std::uint32_t, std::uint32_t)
{
    note("showSplash");
}
void FakeTrayCalls::aboutBox(WindowHandle, std::uint32_t)
{
    note("aboutBox");
}
void FakeTrayCalls::showHelp()
{
    note("showHelp");
}
void FakeTrayCalls::keyManager(WindowHandle, std::uint32_t)
{
    note("keyManager");
}
void FakeTrayCalls::showHelpDesk()
{
    note("showHelpDesk");
}
void FakeTrayCalls::askSuspendPolicy(WindowHandle, std::uint32_t)
{
    note("askSuspendPolicy");
}
void FakeTrayCalls::reEnablePolicy(std::uint32_t)
{
    note("reEnablePolicy");
}
// Log lines have a list of their own, so they never shift the positions that indexOf finds in
// calls.
void FakeTrayCalls::log(const std::u16string& line)
{
    logged.push_back(line);
}
// Paints the low byte of the id as the red value, so a test can tell from a pixel which icon was
// loaded. Ids that differ only above that byte look the same: 0x101 and 0x001 both give red 1.
// QPixmap needs a running GUI application object.
QIcon FakeTrayCalls::loadIcon(std::uint32_t id)
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(qRgb(static_cast<int>(id & 0xFF), 0, 0));
    return QIcon(QPixmap::fromImage(image));
}

} // namespace zxp::tray::testing
