// The schedule with a scripted clock: one check at a time, the queue for key-file logins, the
// pop-up rules, the contact limits after a good check, the global block, and the contact time-out.
#include "enterprise/client/checks/tests/CheckFixture.h"
#include "testing/Unprivileged.h"

#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zxp::enterprise::testing {
namespace {

class CheckSchedule : public CheckFixture
{
protected:
    void waitIdle()
    {
        for (int i = 0; i < 3000 && checks->CheckRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(checks->CheckRunning());
        checks->StopAndJoin();
    }
};

TEST_F(CheckSchedule, OneCheckAtATimeAndTheLoginQueue)
{
    // The server answers slowly, so the first check is still running when the others ask.
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""), std::chrono::milliseconds(400));
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), 0u);
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), 0u);
    EXPECT_EQ(checks->HandleCheckTimeout(0x0F), 0u) << "a login's check is queued";
    EXPECT_TRUE(checks->CheckRunning());
    // The timer takes the queued check one second later, finds the first still running and drops it.
    clock += 1;
    checks->OnTimer();
    waitIdle();
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 1u);
    clock += 1;
    checks->OnTimer();
    EXPECT_FALSE(checks->CheckRunning()) << "the queue was emptied";
    EXPECT_EQ(syncs, 1);
    // A good contact without an expiry setting clears the service's limits.
    EXPECT_EQ(stamps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    EXPECT_EQ(ui.popups, 1);
    EXPECT_EQ(ui.popupText, 36u);

    // Queued again, and taken by the timer once the running check has ended: it runs.
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), 0u);
    EXPECT_EQ(checks->HandleCheckTimeout(0x0F), 0u);
    waitIdle();
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 2u);
    clock += 1;
    checks->OnTimer();
    waitIdle();
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 3u);
    clock += 1;
    checks->OnTimer();
    EXPECT_FALSE(checks->CheckRunning()) << "taken once";
}

TEST_F(CheckSchedule, PopupRulesSilenceAndExpiry)
{
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""));
    app.settings.commsExpiry = true;
    app.settings.commsExpiryDays = 30;
    app.settings.commsExpiryWarnDays = 5;
    app.settings.checkPeriodMins = 60;
    ui.hiddenBySetting = true;
    clock = 5; // the checks' clock counts from the machine's start: it started five seconds ago
    checks->StartCheckCountdown();
    EXPECT_EQ(ui.countdown, 3600);
    checks->OnTimer(); // the first tick checks at once, with the periodic flags
    waitIdle();
    EXPECT_EQ(ui.popups, 0) << "the periodic check obeys Hide activity popup";
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].first, fileTime + 30 * kFileTimeDay);
    EXPECT_EQ(stamps[0].second, fileTime + 25 * kFileTimeDay);
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(ui.popups, 1) << "Sync shows it";
    checks->SuppressPopup(10);
    tick += 9000;
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(ui.popups, 1) << "within the enrolment's suppression";
    const auto lines = ui.lines.size();
    const auto texts = ui.statusTexts.size();
    checks->HandleCheckTimeout(0x21);
    waitIdle();
    EXPECT_EQ(ui.lines.size(), lines) << "silent";
    EXPECT_EQ(ui.statusTexts.size(), texts);
    // The period counts from the last check: the next tick within it starts nothing.
    clock += 60;
    const auto polls = server().count("CLIENT_GetWksUpdates.php");
    checks->OnTimer();
    waitIdle();
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), polls);
}

TEST_F(CheckSchedule, GlobalBlockAsksUntilRestartIsChosen)
{
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""));
    ui.logoffButton = kButtonLater;
    EXPECT_EQ(checks->PopLogoffTaskDialog(), kButtonLater);
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), kCheckBlocked);
    EXPECT_EQ(ui.logoffShown, 2) << "later: the dialog comes with every request";
    ui.logoffButton = kButtonRestart;
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), kCheckBlocked);
    EXPECT_EQ(reboots, 1);
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), kCheckBlocked);
    EXPECT_EQ(checks->HandleCheckTimeout(0x07), 0u) << "ignored: the running word stays set";
    EXPECT_EQ(ui.logoffShown, 3);
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 0u);
}

TEST_F(CheckSchedule, ContactTimeOutTakesTheChosenAction)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
    struct Case
    {
        std::uint64_t deadline;
        std::uint64_t warning;
        std::uint32_t action;
        int cleared;
        std::vector<std::uint32_t> disabled;
        bool warned;
        bool done;
    };
    const std::uint64_t now = fileTime;
    const Case cases[] = {
        {0, now - 1, 1, 0, {}, false, false},       // switched off
        {now + 10, now - 1, 1, 0, {}, true, false}, // between warning and deadline
        {now + 10, 0, 1, 0, {}, false, false},      // no warning moment
        {now, now - 1, 1, 1, {}, false, true},      // at the deadline: key-file emptied
        {now - 1, 0, 3, 1, {1}, false, true},       // key-file and user accounts
        {now - 1, 0, 4, 0, {0}, false, true},       // every account
        {now - 1, 0, 2, 0, {}, false, true},        // no such action: only the dialog
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        key.writeQword(u"CommsTimeout", c.deadline);
        key.writeQword(u"CommsTimeoutWarn", c.warning);
        app.settings.commsExpiryAction = c.action;
        cleared = 0;
        disabled.clear();
        ui.warnings.clear();
        ui.doneShown = 0;
        EXPECT_EQ(checks->CheckCommsTimeout(), 0u);
        EXPECT_EQ(cleared, c.cleared);
        EXPECT_EQ(disabled, c.disabled);
        EXPECT_EQ(ui.warnings.size(), c.warned ? 1u : 0u);
        EXPECT_EQ(ui.doneShown, c.done ? 1 : 0);
    }
    // Only a failed contact runs it.
    key.writeQword(u"CommsTimeout", now - 1);
    app.settings.commsExpiryAction = 1;
    cleared = 0;
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""));
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(cleared, 0);
    server().script("CLIENT_GetWksUpdates.php", 500, "");
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(ui.popupColour, 0x0000FFu);
    EXPECT_EQ(ui.popupText, 34u);
}

// Past the contact deadline with the harshest action: another local account ("bob") holds every
// lock it can take for longer than the deadline allows, and nothing is emptied or switched off. A
// check skipped because another session has the turn is no failed contact either.
TEST_F(CheckSchedule, AnotherAccountCannotBringAboutTheContactTimeOut)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
    key.writeQword(u"CommsTimeout", fileTime - 1);
    app.settings.commsExpiryAction = 3;
    const fs::path lockFile = WorkstationLock::DefaultPath();
    {
        WorkstationLock made(lockFile); // as the service makes it
        ASSERT_TRUE(made.Acquire(std::chrono::milliseconds(0)));
    }
    // Bob may reach the machine's state folder, as anyone may.
    const fs::path marker = lockFile.parent_path().parent_path() / "bob-may-look";
    std::ofstream(marker).close();
    zxp::testing::grantUnprivilegedAccess(marker);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t bob = ::fork();
    ASSERT_GE(bob, 0);
    if (bob == 0) {
        ::close(ready[0]);
        const int status = zxp::testing::runUnprivileged([&] {
            const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'H' : 'n';
            (void)!::write(ready[1], &held, 1);
            std::this_thread::sleep_for(std::chrono::seconds(3)); // well past the check's wait
            return 0;
        });
        ::_exit(status == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'n') << "bob holds the workstation lock";

    manager->SetWorkstationLock(lockFile, std::chrono::milliseconds(300));
    server().script("CLIENT_GetWksUpdates.php", 200, zxp::testing::EsAnswerXml(2, ""));
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 1u) << "the check was stalled";

    // Another session has the turn: skipped, and still nothing is emptied or switched off.
    WorkstationLock otherSession(lockFile);
    ASSERT_TRUE(otherSession.Acquire(std::chrono::milliseconds(0)));
    checks->HandleCheckTimeout(0x07);
    waitIdle();
    EXPECT_EQ(cleared, 0);
    EXPECT_TRUE(disabled.empty());
    EXPECT_EQ(ui.doneShown, 0);
    int status = 0;
    ::waitpid(bob, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
} // namespace zxp::enterprise::testing
