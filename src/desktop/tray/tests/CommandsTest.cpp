/*
 * Sends menu commands to a tray dialog built on fakes and checks which calls come out, in what
 * order and with what text. makeDialog ties a FakeTrayCalls, which answers from preset fields and
 * logs what it is asked, to a TestSeams, which scripts the PIN answers and counts PIN dialogs and
 * quits. The third argument is the serial the dialog starts with, 0 meaning logged out. Fields are
 * set before the command that reads them, and logs are cleared wherever earlier entries could
 * satisfy a later check. The PIN requirement alone goes through the registry.
 */
#include "base/codes/FrontEndCodes.h"
#include "base/codes/TokenLibraryCodes.h"
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::makeDialog;
using testing::TestSeams;

// 4660 in decimal, which is how the fake writes it into its "logout 4660" entry.
constexpr std::uint32_t kSerial = 0x1234;

// Holds one fake and one set of seams for the simple tests. Tests that compare several situations
// build their own pairs, so that counts and logs from one dialog don't leak into the next.
class TrayCommandTest : public ::testing::Test
{
protected:
    // Writes the value through RegistryKey and not into one of the fake's setting tables, so it
    // outlasts the fake. The ASSERTs leave only this helper when they fail; the calling test
    // carries on.
    void requirePin(bool on)
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Settings"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"RequirePINCodeToLogout", on ? 1 : 0), win::ERROR_SUCCESS);
    }
    // The stored value would otherwise still be 1 for whichever test runs next, and its Logout or
    // Exit would ask for a PIN.
    void TearDown() override { requirePin(false); }

    FakeTrayCalls calls;
    TestSeams seams;
};

// With the PIN required but serial 0, the command has to stop before the PIN dialog, and no logout
// may be sent for the zero serial either.
TEST_F(TrayCommandTest, LogoutWithoutASerialAsksNothing)
{
    requirePin(true);
    auto dialog = makeDialog(calls, seams, 0);
    dialog->OnCommand(cmd::Logout, ui::Notification::Clicked);
    EXPECT_EQ(seams.pinDialogs, 0);
    EXPECT_FALSE(calls.called("logout 0"));
}

TEST_F(TrayCommandTest, LogoutAsksThePinWhereRequiredAndKeepsTheLoginWhenCancelled)
{
    requirePin(true);
    auto dialog = makeDialog(calls, seams, kSerial);
    // Answers are used up in order: the first Logout gets the cancel, the second the OK. That is
    // why pinDialogs stands at 2 at the end although only one logout went through.
    seams.pinAnswers = {ui::IDCANCEL, ui::IDOK};
    dialog->OnCommand(cmd::Logout, ui::Notification::Clicked);
    EXPECT_TRUE(dialog->loggedIn());
    EXPECT_FALSE(calls.called("logout 4660"));
    dialog->OnCommand(cmd::Logout, ui::Notification::Clicked);
    EXPECT_EQ(seams.pinDialogs, 2);
    EXPECT_TRUE(calls.called("logout 4660"));
    EXPECT_FALSE(dialog->loggedIn());
    // A failing logout leaves the tray logged in.
    FakeTrayCalls failing;
    // The PIN is still required here, so this Logout gets as far as the logout call, whose error
    // status must then leave the login state alone.
    failing.logoutStatus = 0xC01C0001;
    auto other = makeDialog(failing, seams, kSerial);
    other->OnCommand(cmd::Logout, ui::Notification::Clicked);
    EXPECT_TRUE(other->loggedIn());
}

// Walks through four exits: logged out, logged in and confirmed, logged in but staying, and a
// cancelled PIN. Only the first two may quit.
TEST_F(TrayCommandTest, ExitAsksThePinThenTheCountDownOnlyWhileLoggedIn)
{
    // Logged out: no count-down, no PIN.
    requirePin(true);
    auto loggedOut = makeDialog(calls, seams, 0);
    loggedOut->OnCommand(cmd::Exit, ui::Notification::Clicked);
    EXPECT_FALSE(calls.called("showExitTimedWarning"));
    EXPECT_EQ(seams.pinDialogs, 0);
    EXPECT_EQ(seams.quits, 1);

    FakeTrayCalls in;
    TestSeams inSeams;
    // Lets the seams write "pinDialog" into the same list as the fake's own entries. With two
    // separate lists the positions compared below would mean nothing.
    inSeams.order = &in.calls;
    auto loggedIn = makeDialog(in, inSeams, kSerial);
    // Drops what building the dialog logged, so the positions below belong to the Exit command.
    in.calls.clear();
    loggedIn->OnCommand(cmd::Exit, ui::Notification::Clicked);
    // indexOf gives -1 for a missing entry, which would pass the "less than" check below, so the
    // PIN dialog's presence is settled first. A missing count-down needs no such guard: no
    // position is less than -1.
    ASSERT_GE(in.indexOf("pinDialog"), 0);
    EXPECT_LT(in.indexOf("pinDialog"), in.indexOf("showExitTimedWarning"));
    EXPECT_EQ(inSeams.quits, 1);

    // The user stays: nothing ends.
    FakeTrayCalls stay;
    // A non-zero result from the count-down means that the user stays, so the quit must not
    // follow.
    stay.exitWarningResult = 0x401C000A;
    TestSeams staySeams;
    auto staying = makeDialog(stay, staySeams, kSerial);
    staying->OnCommand(cmd::Exit, ui::Notification::Clicked);
    EXPECT_EQ(staySeams.quits, 0);
    // A cancelled PIN: not even the count-down.
    staySeams.pinAnswers = {ui::IDCANCEL};
    // The previous Exit did reach the count-down; its entry has to go before the absence check.
    stay.calls.clear();
    staying->OnCommand(cmd::Exit, ui::Notification::Clicked);
    EXPECT_FALSE(stay.called("showExitTimedWarning"));
}

// Each row sets up one machine state and names which of three outcomes Login should have: login
// box, enterprise client, set-up refusal. They are not exclusive. A managed machine with its
// key-file set up gets both the client and the box, while one without gets the client alone. The
// last two rows differ only in enterprise: the same policy and set-up status bring the refusal on
// an unmanaged machine, but the client on a managed one.
TEST_F(TrayCommandTest, LoginFollowsTheModeTheWorkstationIsIn)
{
    struct Case
    {
        const char* name;
        bool offline;
        bool enterprise;
        std::uint32_t setupStatus; // 0: the key-file is set up
        std::uint32_t policy;
        std::uint32_t extended;
        bool loginBox;
        bool enterpriseClient;
        bool refusal;
    } cases[] = {
        {"unmanaged", false, false, 0, 0, 0, true, false, false},
        {"offline standalone", true, false, 0, 0, 0, false, false, false},
        {"offline standalone without a key-file", true, false, 0, 0, codes::tokenlibrary::NoKeyFile, false, false,
         false},
        {"managed, key-file not set up", false, true, 1, 0, 0, false, true, false},
        {"managed, set up", false, true, 0, 0, 0, true, true, false},
        {"set-up refused by policy", false, false, 1, kPolicyNoKeyFileSetup, 0, false, false, true},
        {"set-up refused on a managed machine", false, true, 1, kPolicyNoKeyFileSetup, 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrayCalls fake;
        // A token is present although the dialog starts with serial 0, so the rows are about being
        // logged out and not about a missing token.
        fake.presentSerial = kSerial;
        fake.offline = c.offline;
        fake.enterprise = c.enterprise;
        fake.tokenSetupStatus = c.setupStatus;
        fake.policy = c.policy;
        fake.extendedError = c.extended;
        TestSeams s;
        auto dialog = makeDialog(fake, s, 0);
        // Clears any busy state left from building the dialog, so the busy() check at the end
        // speaks for the Login command alone.
        dialog->StopBusyAnimation();
        dialog->OnCommand(cmd::Login, ui::Notification::Clicked);
        EXPECT_EQ(fake.called("login"), c.loginBox);
        EXPECT_EQ(fake.called("runEnterpriseClient"), c.enterpriseClient);
        EXPECT_EQ(fake.called("showSetupRefusal"), c.refusal);
        EXPECT_FALSE(dialog->busy());
    }
}

// Login when the key-file cannot be inserted: the failure is reported as inserting the key-file
// (the front end's general failure over a missing key-file as that one code alone), an offline
// standalone machine without a key-file says nothing, and no login box follows either way.
TEST_F(TrayCommandTest, LoginWhenTheKeyFileCannotBeInsertedReportsAndAsksNothing)
{
    // The expected strings spell these codes out in the fake's eight-digit hex: kNoKeyFile appears
    // as C0070021 and kGeneral as C01C0001. In the "no key-file" row the status is dropped and the
    // extended code is reported alone; with another extended code, both are reported.
    constexpr std::uint32_t kNoKeyFile = codes::tokenlibrary::NoKeyFile;
    constexpr std::uint32_t kGeneral = codes::frontend::GeneralFailure;
    struct Case
    {
        const char* name;
        bool offline;
        std::uint32_t status;
        std::uint32_t extended;
        // Compared as a whole list, so a second report fails a row just as a missing one does. An
        // empty list means that nothing may be reported.
        std::vector<std::string> reported;
    } cases[] = {
        {"insertion refused", false, 0xC01C0005, 0xC0050001, {"context C01C0005 C0050001"}},
        {"no key-file", false, kGeneral, kNoKeyFile, {"one C0070021"}},
        {"general failure for another reason", false, kGeneral, 0xC0070002, {"context C01C0001 C0070002"}},
        {"offline standalone without a key-file", true, kGeneral, kNoKeyFile, {}},
        {"offline standalone, nothing inserted but no failure", true, 0, kNoKeyFile, {}},
        {"offline standalone, insertion refused", true, 0xC01C0005, 0xC0050001, {"context C01C0005 C0050001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrayCalls fake;
        fake.presentSerial = kSerial;
        fake.offline = c.offline;
        fake.insertStatus = c.status;
        fake.extendedError = c.extended;
        // The box would succeed if it were opened. The loggedIn() check therefore fails if the
        // command goes on to log in after the failed insertion.
        fake.loginResult = 0;
        fake.loginSerial = kSerial;
        TestSeams s;
        auto dialog = makeDialog(fake, s, 0);
        dialog->StopBusyAnimation();
        dialog->OnCommand(cmd::Login, ui::Notification::Clicked);
        EXPECT_TRUE(fake.called("insertTokenAndResolveLogin"));
        EXPECT_EQ(fake.reportedCodes, c.reported);
        // reportOne adds nothing to reports, so this loop has no entries to check in the "no
        // key-file" row, nor in the silent ones. It covers the rows reported with a context.
        for (const std::u16string& context : fake.reports)
            EXPECT_EQ(context, u"inserting the Key-File");
        EXPECT_FALSE(fake.called("login"));
        EXPECT_FALSE(fake.called("runEnterpriseClient"));
        EXPECT_FALSE(dialog->loggedIn());
        EXPECT_FALSE(dialog->busy());
    }
}

// The fake hands out loginSerial only when loginResult is 0. The second RunLogin starts from a
// logged-in dialog and shows that a non-zero result replaces that state, exactly as returned.
TEST_F(TrayCommandTest, TheLoginBoxResultIsTheLoginState)
{
    calls.loginResult = 0;
    calls.loginSerial = kSerial;
    auto dialog = makeDialog(calls, seams, 0);
    dialog->RunLogin(0);
    EXPECT_TRUE(dialog->loggedIn());
    EXPECT_EQ(dialog->serial(), kSerial);
    calls.loginResult = 0x401C000A;
    dialog->RunLogin(0);
    EXPECT_EQ(dialog->loginState(), 0x401C000Au);
}

TEST_F(TrayCommandTest, ProgramsStartByNameWithAnArgumentVector)
{
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->OnCommand(cmd::Settings, ui::Notification::Clicked);
    ASSERT_EQ(calls.started.size(), 1u);
    EXPECT_EQ(calls.started[0].first, "zxpcpl3uni.exe");
    // The arguments are kept apart from the name, so anything joined onto the program's name would
    // fail the check above and anything passed separately fails this one.
    EXPECT_TRUE(calls.started[0].second.empty());

    // The key-transfer library is not installed: nothing happens, and the log says so once.
    dialog->OnCommand(cmd::KeyTransfer, ui::Notification::Clicked);
    // The second try must reach the wizard again, as the count of 2 shows, while the log line
    // stays at one.
    dialog->OnCommand(cmd::KeyTransfer, ui::Notification::Clicked);
    EXPECT_EQ(calls.count("runKeyTransferWizard"), 2u);
    EXPECT_EQ(std::count_if(calls.logged.begin(), calls.logged.end(),
                            [](const std::u16string& l) { return l.find(u"Key Transfer") != std::u16string::npos; }),
              1);
}

// The same command id is sent before and after the logged-out event. One call to each program
// shows that the choice is made when the command arrives, not when the dialog is built.
TEST_F(TrayCommandTest, OneCommandForBackupAndUtilityDependsOnTheLoginAtThatMoment)
{
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->OnCommand(cmd::KeyFileBackup, ui::Notification::Clicked);
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    dialog->OnCommand(cmd::KeyFileBackup, ui::Notification::Clicked);
    EXPECT_EQ(calls.count("runKeyFileBackup"), 1u);
    EXPECT_EQ(calls.count("runKeyFileUtility"), 1u);
}

// Pairs each clipboard command with a status and the text expected for it. Non-zero is not enough
// for a report: 0xC01E0001 and 0xC01E0002 are reported, while 0x401C000A and 0x801E0001 pass
// silently.
TEST_F(TrayCommandTest, ClipboardCommandsReportOnlyErrorsWithTheirOwnText)
{
    struct Case
    {
        int command;
        const char* call;
        std::uint32_t status;
        const char16_t* report; // null: nothing reported
    } cases[] = {
        {cmd::EncryptClipboard, "clipboardEncrypt", 0, nullptr},
        {cmd::EncryptClipboard, "clipboardEncrypt", 0xC01E0001, u"Error encrypting Clipboard."},
        {cmd::DecryptClipboard, "clipboardDecrypt", 0xC01E0001, u"Error decrypting Clipboard."},
        {cmd::DecryptClipboard, "clipboardDecrypt", 0x401C000A, nullptr},
        {cmd::ClearClipboard, "clipboardClear", 0xC01E0002, u"Error clearing Clipboard."},
        {cmd::ClearClipboard, "clipboardClear", 0x801E0001, nullptr},
    };
    auto dialog = makeDialog(calls, seams, kSerial);
    for (const Case& c : cases) {
        // One dialog and one fake serve all the rows, so both lists are emptied each time.
        // Otherwise an earlier row's report would break the count of one, or the check for none.
        calls.calls.clear();
        calls.reports.clear();
        calls.clipboardStatus = c.status;
        dialog->OnCommand(c.command, ui::Notification::Clicked);
        EXPECT_TRUE(calls.called(c.call)) << c.call;
        if (c.report) {
            ASSERT_EQ(calls.reports.size(), 1u) << c.call;
            EXPECT_EQ(calls.reports[0], c.report);
        } else {
            EXPECT_TRUE(calls.reports.empty()) << c.call << " " << c.status;
        }
    }
}

TEST_F(TrayCommandTest, OpeningTheTextToolKeepsTheSettingsTimerRunning)
{
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->OnCommand(cmd::OpenTextTool, ui::Notification::Clicked);
    EXPECT_TRUE(calls.called("runTextEncryption"));
    // The check is on the interval itself, so a timer restarted with another period fails too.
    EXPECT_EQ(dialog->timerInterval(timer::Settings), timer::SettingsMs);
}

TEST_F(TrayCommandTest, EveryMenuCommandReachesItsProgramOrWindow)
{
    // The strings are complete log entries, arguments included, because called() compares whole
    // strings. "runUpdater 0010" means that of checkRunning, startup, manual and clean only manual
    // is set; "manageRme 0" and "runVdMan 0" mean that their one flag is off.
    const std::pair<int, const char*> commands[] = {
        {cmd::About, "aboutBox"},
        {cmd::Help, "showHelp"},
        {cmd::KeyManager, "keyManager"},
        {cmd::FullDisk, "manageFde"},
        {cmd::ChangeFdePassword, "changeFdePassword"},
        {cmd::Recovery, "recoverFde"},
        {cmd::RemovableMedia, "manageRme 0"},
        {cmd::OpticalMedia, "runZovo"},
        {cmd::VdManager, "runVdMan 0"},
        {cmd::Updating, "runUpdater 0010"},
        {cmd::HelpDesk, "showHelpDesk"},
        {cmd::EnterpriseSync, "runEnterpriseClient"},
        {cmd::ChangePassword, "changePassword"},
        {cmd::SuspendPolicy, "askSuspendPolicy"},
        {cmd::ReEnablePolicy, "reEnablePolicy"},
    };
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->StopBusyAnimation();
    for (const auto& [id, call] : commands) {
        // Entries from building the dialog or from an earlier command must not stand in for the
        // command under test.
        calls.calls.clear();
        dialog->OnCommand(id, ui::Notification::Clicked);
        EXPECT_TRUE(calls.called(call)) << call;
        EXPECT_FALSE(dialog->busy()) << call;
    }
}

} // namespace
} // namespace zxp::tray
