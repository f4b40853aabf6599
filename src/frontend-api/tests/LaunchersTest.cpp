/*
 * Starts programs for real through the launcher calls: shell scripts in a temporary install folder
 * run as processes and append their name and arguments to a log that the tests read back. The
 * fixture points two environment variables at the folder and the log before any launch, and
 * started() polls the log until enough lines are there. The programs run beside the test, so lines
 * are sorted where two may overlap, and an unwanted start is ruled out by launching a known
 * program after it. The later tests check mutexes, the logout block and registry-driven answers
 * without starting anything.
 */
#include "FeApiTestSupport.h"

#include "frontend-api/Launchers.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/AboutBox.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "platform/Environment.h"
#include "ui/DialogTesting.h"
#include "ui/UiConstants.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace zxp::feapi::testing {
namespace {

namespace fs = std::filesystem;

// An install folder of stand-in programs that each write one line "<program> <arguments>".
class Launchers : public FeApiTest
{
protected:
    void SetUp() override
    {
        FeApiTest::SetUp();
        m_install = platform::placePath(platform::Place::UserState) / "install";
        // Rebuilding the folder brings back a program that another test has removed.
        fs::remove_all(m_install);
        fs::create_directories(m_install);
        // A log per test: a stand-in started by an earlier test that runs late writes to that test's log.
        m_log = platform::placePath(platform::Place::UserState) /
                (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".started");
        // Lines left by an earlier run of the same test would be counted as starts of this one.
        fs::remove(m_log);
        // Copied into a string because a later setenv may invalidate the pointer. nullopt stands
        // for "was not set", so that TearDown unsets the variable instead of leaving it empty.
        const char* old = std::getenv("ZENTROX_INSTALL_DIR");
        m_oldInstall = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("ZENTROX_INSTALL_DIR", m_install.c_str(), 1);
        ::setenv("FEAPI_STARTED_LOG", m_log.c_str(), 1);
        for (const char* program : {"zxtsbk", "zxptsu", "zxploy2", "selfenrol", "zxpsde", "zxpfdeucp", "zxpepic",
                                    "ZXPRDD", "zovo", "ZxpVDMan", "zxptxtenc", "Updater"}) {
            const fs::path p = m_install / program;
            // Without arguments the line still ends in the space after the name, as in "zovo ".
            // The append mode keeps scripts that run at once from overwriting each other's lines.
            std::ofstream(p) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$FEAPI_STARTED_LOG\"\n";
            // A newly written file has no execute permission, so without this the launches would
            // fail.
            fs::permissions(p, fs::perms::owner_all);
        }
    }
    void TearDown() override
    {
        if (m_oldInstall)
            ::setenv("ZENTROX_INSTALL_DIR", m_oldInstall->c_str(), 1);
        else
            ::unsetenv("ZENTROX_INSTALL_DIR");
        FeApiTest::TearDown();
    }

    // The lines written so far, once `count` have arrived (the programs run on their own).
    std::vector<std::string> started(std::size_t count)
    {
        std::vector<std::string> lines;
        // Waits at most about 30 seconds (600 times 50 ms). After that the lines found so far are
        // returned, so a missing start fails the caller's comparison instead of hanging the test.
        for (int i = 0; i < 600; ++i) {
            lines.clear();
            // The log does not exist before the first program writes; the stream then fails to
            // open and the pass counts no lines.
            std::ifstream in(m_log);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }

    fs::path m_install, m_log;
    std::optional<std::string> m_oldInstall;
};

TEST_F(Launchers, ProgramsStartWithTheirSwitches)
{
    struct Case
    {
        std::intptr_t (*launch)();
        const char* line;
    };
    // The updater rows show which argument gives which switch: the second -startup, the third
    // -manual, the fourth -clean.
    const Case cases[] = {
        {[] { return ZxpFEApi_RunKeyFileBackup(); }, "zxtsbk "},
        {[] { return ZxpFEApi_RunKeyFileBackupAndShow(); }, "zxtsbk -show"},
        {[] { return ZxpFEApi_RunKeyFileBackupAndShowManual(TRUE); }, "zxtsbk -show -manual"},
        {[] { return ZxpFEApi_RunKeyFileBackupAndShowManual(FALSE); }, "zxtsbk -show"},
        {[] { return ZxpFEApi_RunKeyFileUtility(); }, "zxptsu "},
        {[] { return ZxpFEAPI_LaunchSelfEnrol(); }, "selfenrol "},
        {[] { return ZxpFEApi_ManageFDE(); }, "zxpsde "},
        {[] { return ZxpFEApi_ChangeFDEUserPassword(); }, "zxpfdeucp "},
        {[] { return ZxpFEApi_RecoverFDE(); }, "zxpepic "},
        {[] { return ZxpFEApi_ManageRME(TRUE); }, "ZXPRDD -hide"},
        {[] { return ZxpFEApi_ManageRME(FALSE); }, "ZXPRDD "},
        {[] { return ZxpFEApi_RunZovo(); }, "zovo "},
        {[] { return ZxpFEApi_RunVDMan(TRUE); }, "ZxpVDMan /automount"},
        {[] { return ZxpFEApi_RunVDMan(FALSE); }, "ZxpVDMan "},
        {[] { return ZxpFEApi_RunUpdater(FALSE, TRUE, FALSE, FALSE); }, "Updater -startup"},
        {[] { return ZxpFEApi_RunUpdater(FALSE, FALSE, TRUE, TRUE); }, "Updater -manual -clean"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // As with ShellExecute, a result above 32 means started and 32 or less means failure.
        EXPECT_GT(cases[i].launch(), 32) << cases[i].line;
        // The log grows over the whole table, so case i waits for i + 1 lines and looks at the
        // last. Waiting before the next launch keeps the lines in table order.
        const auto lines = started(i + 1);
        ASSERT_EQ(lines.size(), i + 1) << cases[i].line;
        EXPECT_EQ(lines[i], cases[i].line);
    }
}

// A pre-boot user whose record asks for a new password (bit 0) gets the pre-boot password program;
// any other user, and a user list that cannot be read, gets nothing. Each case ends with a start of
// zovo, whose line shows that nothing else was started before it.
TEST_F(Launchers, APreBootPasswordChangeIsStartedOnlyWhenTheRecordAsksForIt)
{
    struct Case
    {
        const char* label;
        std::uint32_t listStatus, flags;
        std::uint32_t result;
        bool started;
    };
    // The first row has bit 0 set as well, so its failure status alone must be what stops the
    // program.
    const Case cases[] = {
        {"list not readable", 0xC0010099, 0x11, 0xC0010099, false},
        {"other bits only", 0, 0x10, 0, false},
        {"change asked", 0, 0x11, 0, true},
    };
    service.fdeInUse = 1;
    // The same 5 ends the record built in the loop, which ties that record to this user.
    service.hookUserIndex = 5;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        service.userList = userList(1, {{1, c.flags, 5}});
        service.listStatus = c.listStatus;
        EXPECT_EQ(ZxpFEApi_CheckForFDEForceChangePassword(), c.result);
        EXPECT_GT(ZxpFEApi_RunZovo(), 32);
        // The expected lines add up over the cases: after the third there are three of zovo and
        // one of zxpfdeucp.
        if (c.started)
            expected.push_back("zxpfdeucp ");
        expected.push_back("zovo ");
        // The change program and the sentinel run side by side: their order is their own.
        auto lines = started(expected.size());
        auto sortedExpected = expected;
        std::sort(lines.begin(), lines.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(lines, sortedExpected);
    }
}

// The splash starts the deployment client on a managed workstation only; the zovo start after it
// shows that nothing else was started.
TEST_F(Launchers, TheSplashStartsTheDeploymentClientOnAManagedWorkstation)
{
    // Not managed yet, so this call must start nothing; a start here would show up as an extra
    // zxploy2 line below.
    EXPECT_EQ(ZxpFEApi_ShowSplashScreen(nullptr, 0, 1), 0u);
    managed();
    EXPECT_EQ(ZxpFEApi_ShowSplashScreen(nullptr, 0, 1), 0u);
    EXPECT_GT(ZxpFEApi_RunZovo(), 32);
    auto lines = started(2);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"zovo ", "zxploy2 "}));
}

// About's "Check for Updates..." starts a manual update check and closes the box; a managed
// workstation's box offers no such button.
TEST_F(Launchers, AboutChecksForUpdatesOnlyWhereTheUserMay)
{
    {
        // The inner scope destroys this box before the workstation becomes managed, so the second
        // box is built under the new state.
        dialogs::AboutDialog about;
        ASSERT_TRUE(about.Create());
        ASSERT_TRUE(ui::testing::clickControl(&about, dialogs::AboutId::CheckUpdates));
        EXPECT_EQ(about.endCode(), 0);
        EXPECT_EQ(started(1), (std::vector<std::string>{"Updater -manual"}));
    }
    managed();
    dialogs::AboutDialog about;
    ASSERT_TRUE(about.Create());
    EXPECT_FALSE(about.isItemShown(dialogs::AboutId::CheckUpdates));
    // Even a click sent straight to the hidden button must be turned down.
    EXPECT_FALSE(ui::testing::clickControl(&about, dialogs::AboutId::CheckUpdates));
}

// The key-file calls answer TRUE, which is 1 and so not a start result above 32, and launch
// nothing. The zxpsde start that follows is the sentinel: its line has to be the first in the log.
TEST_F(Launchers, ManagedWorkstationsStartNoKeyFileTools)
{
    managed();
    EXPECT_EQ(ZxpFEApi_RunKeyFileBackupAndShowManual(TRUE), TRUE);
    EXPECT_EQ(ZxpFEApi_RunKeyFileUtility(), TRUE);
    EXPECT_GT(ZxpFEApi_ManageFDE(), 32);
    const auto lines = started(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "zxpsde ");
}

TEST_F(Launchers, MissingProgramsFailQuietly)
{
    fs::remove(m_install / "zxpsde");
    EXPECT_LE(ZxpFEApi_ManageFDE(), 32);
    EXPECT_LE(launchProgram(u"notours.exe", nullptr), 32);
}

// With self-enrolment on, the call starts both programs and returns a start result. With it off,
// the call returns FALSE although the client is started again, so FALSE here does not mean that
// nothing ran.
TEST_F(Launchers, EnterpriseClientStartsWhenItsWindowIsMissing)
{
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"EnableSelfEnrolment", 1);
    EXPECT_GT(ZxpFEAPI_LaunchZxpLoy(), 32);
    auto lines = started(2);
    std::sort(lines.begin(), lines.end()); // the two run side by side
    EXPECT_EQ(lines, (std::vector<std::string>{"selfenrol ", "zxploy2 "}));
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"EnableSelfEnrolment", 0);
    EXPECT_EQ(ZxpFEAPI_LaunchZxpLoy(), FALSE);
    // Two lines from the first call and one from the second.
    lines = started(3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "zxploy2 "), 2);
}

TEST_F(Launchers, UpdaterRecordsItsIdentifiersUnlessItRuns)
{
    tokens.tokens[0xABCD] = FakeToken{};
    // The first three groups of the identifier are stored low byte first: 78 56 34 12 becomes
    // 12345678, BC 9A becomes 9ABC and F0 DE becomes DEF0. The last eight bytes are written in the
    // order they stand.
    service.workstationId = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 0xFF};
    EXPECT_GT(ZxpFEApi_RunUpdater(TRUE, TRUE, FALSE, FALSE), 32);
    EXPECT_EQ(reg::readDword(HKEY_CURRENT_USER, reg::kClient, u"LastSerial"), 0xABCDu);
    EXPECT_EQ(reg::readText(HKEY_CURRENT_USER, reg::kClient, u"WorkstationID"),
              u"12345678-9ABC-DEF0-0102-0304050607FF");
    // When the identifier cannot be queried, the updater still starts and zeros replace the value
    // recorded before, so no stale identifier stays behind.
    service.workstationStatus = 1;
    EXPECT_GT(ZxpFEApi_RunUpdater(FALSE, FALSE, TRUE, FALSE), 32);
    EXPECT_EQ(reg::readText(HKEY_CURRENT_USER, reg::kClient, u"WorkstationID"),
              u"00000000-0000-0000-0000-000000000000");

    bool existed = false;
    // Holding the mutex in the test's own process makes the updater look as if it were running.
    void* updater = createNamedMutex(kUpdaterMutex, existed);
    ASSERT_NE(updater, nullptr);
    // Removes the LastSerial written by the first run; otherwise the check below could not tell
    // whether the blocked call wrote it again.
    clearSettings();
    EXPECT_EQ(ZxpFEApi_IsUpdaterRunning(), TRUE);
    // 5 is not above 32, so the caller sees that no updater was started.
    EXPECT_EQ(ZxpFEApi_RunUpdater(TRUE, TRUE, FALSE, FALSE), 5);
    EXPECT_FALSE(reg::readDword(HKEY_CURRENT_USER, reg::kClient, u"LastSerial"));
    closeNamedObject(updater);
    EXPECT_EQ(ZxpFEApi_IsUpdaterRunning(), FALSE);
    EXPECT_EQ(started(2).size(), 2u); // both starts ran; none while the updater's mutex was held
}

TEST_F(Launchers, TextToolWaitEndsWhenItsMutexAppearsOrAfterTheTries)
{
    setTextToolWaitForTesting(3, std::chrono::milliseconds(1));
    ZxpFEApi_RunTextEncryption(); // the stand-in never makes the mutex: three tests and back
    ASSERT_EQ(started(1).size(), 1u);
    EXPECT_EQ(started(1)[0], "zxptxtenc ");
    bool existed = false;
    void* tool = createNamedMutex(kTextToolMutex, existed);
    // These tries add up to 5000 seconds, so a call that overlooked the existing mutex would
    // visibly hang.
    setTextToolWaitForTesting(100000, std::chrono::milliseconds(50));
    ZxpFEApi_RunTextEncryption(); // returns at the first test
    closeNamedObject(tool);
    // The wait setting outlives this test, so the long one is replaced by 41 tries of 250 ms,
    // about 10 seconds.
    setTextToolWaitForTesting(41, std::chrono::milliseconds(250));
    EXPECT_EQ(started(2).size(), 2u);
}

TEST_F(Launchers, SingleInstanceMutexAndLogoutBlockInOneProcess)
{
    EXPECT_EQ(ZxpFEApi_TestSingleInstanceMutex(), FALSE);
    EXPECT_EQ(ZxpFEApi_GrabSingleInstanceMutex(), TRUE);
    EXPECT_EQ(ZxpFEApi_TestSingleInstanceMutex(), TRUE);
    EXPECT_EQ(ZxpFEApi_GrabSingleInstanceMutex(), FALSE); // already there, handle kept
    // One release is enough after two grabs, because the refused grab took nothing that has to be
    // given back.
    EXPECT_EQ(ZxpFEApi_ReleaseSingleInstanceMutex(), TRUE);
    EXPECT_EQ(ZxpFEApi_TestSingleInstanceMutex(), FALSE);

    // The block counts its holders: two acquires and one release leave one, so logout is still
    // held. The second release brings the count to zero, and a further one is an error instead of
    // taking it below zero.
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_AcquireFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_AcquireFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_ReleaseFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Held);
    EXPECT_EQ(ZxpFEApi_Block_ReleaseFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_CanFrontEndLogout(), code::Ok);
    EXPECT_EQ(ZxpFEApi_Block_ReleaseFrontEndLogout(), code::GeneralFailure);
}

TEST_F(Launchers, RebootAndWelcomeTests)
{
    EXPECT_EQ(ZxpFEApi_TestInstallNeedsReboot(), FALSE);
    // The value's name is arbitrary; an entry under this key is enough to turn the answer.
    setDword(HKEY_LOCAL_MACHINE, reg::kNeedsReboot, u"x", 1);
    EXPECT_EQ(ZxpFEApi_TestInstallNeedsReboot(), TRUE);

    EXPECT_EQ(ZxpFEApi_TestShouldShowWelcomeBubble(), TRUE); // no install history: show
    setText(HKEY_LOCAL_MACHINE, reg::kInstallHistory, u"Version", u"5.1");
    // Asking also uses up the answer: the first call after a new install history says TRUE and the
    // same call repeated says FALSE, so the number and order of these calls matter.
    EXPECT_EQ(ZxpFEApi_TestShouldShowWelcomeBubble(), TRUE);
    EXPECT_EQ(ZxpFEApi_TestShouldShowWelcomeBubble(), FALSE);
    // Makes sure the next history write is later than the last one by the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    setText(HKEY_LOCAL_MACHINE, reg::kInstallHistory, u"Version", u"5.2");
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", 1);
    EXPECT_EQ(ZxpFEApi_TestShouldShowWelcomeBubble(), FALSE); // settings travel: never
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"DisableWelcomeBubble", 1);
    // Switched off again so that the policy cannot be what hides the bubble; DisableWelcomeBubble
    // has to do it alone.
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", 0);
    EXPECT_EQ(ZxpFEApi_TestShouldShowWelcomeBubble(), FALSE);
}

} // namespace
} // namespace zxp::feapi::testing
