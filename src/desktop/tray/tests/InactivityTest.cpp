/*
 * Checks when the tray ends a user's login by itself: after missing input, when the screen saver
 * starts, and when a due password change is cancelled. Each dialog test fills the fields of
 * FakeTrayCalls, builds a dialog on them, and lets ApplyInactivitySettings or PasswordAgeFollowUp
 * arm the timers. No test waits for a tick: fireTimer takes its place, and the fake's record of
 * calls shows what the dialog did. The day count behind the password check is tested apart, as a
 * function of limit, stamp and today under a fixed time zone.
 */
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/PasswordAge.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/tests/TrayTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::makeDialog;
using testing::TestSeams;

// The fake records serials in decimal, so a logout of this one is looked up as "logout 4660".
constexpr std::uint32_t kSerial = 0x1234;

TEST(TrayInactivityTest, SettingsChooseTheTimer)
{
    struct Case
    {
        const char* name;
        bool enterprise;
        // Settings by name; a name left out leaves the dialog on its default, which differs
        // between managed and unmanaged machines.
        std::map<std::u16string, std::uint32_t> settings;
        bool inputTimer;
        bool saverTimer;
        // Expected interval of the timer that runs. InactivityPoll is in seconds, so 12 becomes
        // 12000 here; the 0 of rows without a timer is not compared.
        int pollMs;
    } cases[] = {
        {"unmanaged default: the screen saver", false, {}, false, true, 5000},
        {"managed default: missing input", true, {}, true, false, 5000},
        {"input, 12 s polls", false, {{u"DetectionMethod", 1}, {u"InactivityPoll", 12}}, true, false, 12000},
        {"detection off", false, {{u"InactivityDetect", 0}}, false, false, 0},
        {"screen saver asked on a managed machine: none", true, {{u"DetectionMethod", 0}}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the dialog so that it is destroyed after it: the dialog goes on asking
        // this object for as long as it lives.
        FakeTrayCalls calls;
        calls.enterprise = c.enterprise;
        calls.settings = c.settings;
        TestSeams seams;
        auto dialog = makeDialog(calls, seams, kSerial);
        dialog->ApplyInactivitySettings();
        EXPECT_EQ(dialog->hasTimer(timer::Inactivity), c.inputTimer);
        EXPECT_EQ(dialog->hasTimer(timer::ScreenSaver), c.saverTimer);
        if (c.inputTimer) {
            EXPECT_EQ(dialog->timerInterval(timer::Inactivity), c.pollMs);
        }
        if (c.saverTimer) {
            EXPECT_EQ(dialog->timerInterval(timer::ScreenSaver), c.pollMs);
        }
    }
}

TEST(TrayInactivityTest, TurningDetectionOffStopsTheRunningTimer)
{
    // Each method arms a different timer, 0 the screen saver's and 1 the input one, and both have
    // to be stopped.
    for (std::uint32_t method : {0u, 1u}) {
        FakeTrayCalls calls;
        calls.settings[u"DetectionMethod"] = method;
        TestSeams seams;
        auto dialog = makeDialog(calls, seams, kSerial);
        dialog->ApplyInactivitySettings();
        // Without a timer running here, the two checks at the end would pass without proving
        // anything.
        ASSERT_TRUE(dialog->hasTimer(timer::Inactivity) || dialog->hasTimer(timer::ScreenSaver));
        calls.settings[u"InactivityDetect"] = 0;
        dialog->ApplyInactivitySettings();
        EXPECT_FALSE(dialog->hasTimer(timer::Inactivity));
        EXPECT_FALSE(dialog->hasTimer(timer::ScreenSaver));
    }
}

// Three ticks of one timer: input seen, idle but blocked, idle and free. The record of calls is
// not cleared in between, so the missing logout after the second tick covers the first one too.
TEST(TrayInactivityTest, IdleLogsOutUnlessAnotherProgramHoldsTheBlock)
{
    FakeTrayCalls calls;
    calls.settings[u"DetectionMethod"] = 1;
    // In minutes: 10 * 60 * 1000 gives the 600000 ms that the idle question below is asked with.
    calls.settings[u"InactivityTime"] = 10;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->ApplyInactivitySettings();

    calls.inactive = 0; // input seen
    ASSERT_TRUE(dialog->fireTimer(timer::Inactivity));
    EXPECT_TRUE(calls.called("isSessionInactive 600000"));
    EXPECT_TRUE(dialog->hasTimer(timer::Inactivity));

    calls.inactive = codes::frontend::Idle;
    calls.logoutBlocked = 1;
    ASSERT_TRUE(dialog->fireTimer(timer::Inactivity));
    EXPECT_FALSE(calls.called("logout 4660"));
    // A blocked logout must leave the timer on, or an idle user would stay logged in after the
    // block has ended.
    EXPECT_TRUE(dialog->hasTimer(timer::Inactivity));

    calls.logoutBlocked = 0;
    ASSERT_TRUE(dialog->fireTimer(timer::Inactivity));
    EXPECT_TRUE(calls.called("logout 4660"));
    EXPECT_TRUE(calls.called("showInactivityWarning"));
}

TEST(TrayInactivityTest, TheScreenSaverLogsOutAndTheLoginBoxComesWhenItEnds)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->ApplyInactivitySettings();
    ASSERT_TRUE(dialog->hasTimer(timer::ScreenSaver));

    calls.screenSaver = true;
    calls.logoutBlocked = 1;
    // Called directly in place of the saver's start; the block counts on this path as it does for
    // missing input.
    dialog->OnScreenSaverStarting();
    EXPECT_FALSE(calls.called("logout 4660"));

    calls.logoutBlocked = 0;
    dialog->OnScreenSaverStarting();
    EXPECT_TRUE(calls.called("logout 4660"));
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    // The screen-saver timer keeps running while logged out, to offer the login after the saver.
    ASSERT_TRUE(dialog->hasTimer(timer::ScreenSaver));
    ASSERT_TRUE(dialog->fireTimer(timer::ScreenSaver));
    EXPECT_FALSE(calls.called("login"));
    calls.screenSaver = false;
    ASSERT_TRUE(dialog->fireTimer(timer::ScreenSaver));
    EXPECT_EQ(calls.count("login"), 1u);
    // The login is offered once for each end of the saver. If this tick offered it again, the box
    // would come back with every poll.
    ASSERT_TRUE(dialog->fireTimer(timer::ScreenSaver));
    EXPECT_EQ(calls.count("login"), 1u);
}

// Local time of a zone with summer time (no time-zone data needed: a POSIX rule).
class LocalZone
{
public:
    explicit LocalZone(const char* zone)
    {
        // Copied into a string, because the pointer from getenv may no longer hold after setenv.
        // TZ belongs to the whole process, so the old value has to be kept for the destructor.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty if TZ was not set at all; the destructor then removes the variable instead of setting
    // it.
    std::optional<std::string> m_old;
};

// The result is used unchecked, so t must be a date that a file time can hold. The rows with
// impossible stamps write their numbers directly.
std::uint64_t stampOf(platform::SystemClock::time_point t)
{
    return platform::fileTimeFromTimePoint(t)->ticks;
}

// Noon unless an hour is given. The fields are read in the process's current zone, so a LocalZone
// must be in place before the call.
platform::SystemClock::time_point localNoon(int year, unsigned month, unsigned day, int hour = 12)
{
    win::SYSTEMTIME local{};
    local.wYear = static_cast<std::uint16_t>(year);
    local.wMonth = static_cast<std::uint16_t>(month);
    local.wDay = static_cast<std::uint16_t>(day);
    local.wHour = static_cast<std::uint16_t>(hour);
    return *platform::timePointFromLocalSystemTime(local);
}

TEST(TrayPasswordAgeTest, CountsCalendarDaysOfLocalTime)
{
    // Must come before the dates below. POSIX counts offsets westwards, so CET-1 is an hour ahead
    // of UTC; M10.5.0/3 ends summer time on October's last Sunday at 3:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2026-11-14 counted from 2026-10-15 crosses the end of summer time on 25 October.
    const auto today = localNoon(2026, 11, 14, 0);
    struct Case
    {
        const char* name;
        std::uint32_t limit;
        // Dates count, not hours. From 14 October 23:00 to 14 November 0:00 only 30 days and 2
        // hours pass, yet the dates are 31 apart and the change is due. Stamps of 0, of a later
        // date or beyond the calendar are due as well, unless the limit is 0.
        std::uint64_t stamp;
        bool due;
    } cases[] = {
        {"no limit", 0, stampOf(localNoon(2026, 11, 14)), false},
        {"no limit, old stamp", 0, stampOf(localNoon(2020, 1, 1)), false},
        {"31 days back, late in the day", 30, stampOf(localNoon(2026, 10, 14, 23)), true},
        {"30 days back, across the clock change", 30, stampOf(localNoon(2026, 10, 15, 0)), false},
        {"30 days back, just before midnight", 30, stampOf(localNoon(2026, 10, 15, 23)), false},
        {"today", 1, stampOf(localNoon(2026, 11, 14, 23)), false},
        {"stamp 0", 30, 0, true},
        {"after today", 30, stampOf(localNoon(2026, 11, 15)), true},
        {"1969", 30, stampOf(localNoon(1969, 12, 31)), true},
        {"before 1601's calendar can hold", 30, 1, true},
        {"beyond any calendar", 30, 0xFFFFFFFFFFFFFFFFull, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passwordChangeDue(c.limit, c.stamp, today), c.due) << c.name;
}

TEST(TrayPasswordAgeTest, ACancelledForcedChangeLogsOutAndStopsTheHourlyCheck)
{
    FakeTrayCalls calls;
    calls.ageLimit = 30;
    calls.ageStamp = 0; // due at once
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);

    // With this result the user stays logged in. The stamp remains 0, so the next tick finds the
    // password due again.
    calls.changePasswordResult = 0;
    dialog->PasswordAgeFollowUp();
    EXPECT_TRUE(calls.called("changePassword"));
    EXPECT_TRUE(dialog->loggedIn());
    EXPECT_EQ(dialog->timerInterval(timer::Password), timer::PasswordMs);

    calls.changePasswordResult = 0x401C000A;
    ASSERT_TRUE(dialog->fireTimer(timer::Password));
    EXPECT_FALSE(dialog->loggedIn());
    EXPECT_TRUE(calls.called("logout 4660"));
    EXPECT_EQ(dialog->passwordAgeLimit(), 0u);
    EXPECT_FALSE(dialog->hasTimer(timer::Password));
}

TEST(TrayPasswordAgeTest, LogoutClearsTheAgeAndAChangeRearmsOnlyWithALimit)
{
    FakeTrayCalls calls;
    calls.ageLimit = 30;
    // A fresh stamp: nothing is due in this test, so it only follows the timer and must not ask
    // for a change.
    calls.ageStamp = stampOf(platform::SystemClock::now());
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->PasswordAgeFollowUp();
    ASSERT_TRUE(dialog->hasTimer(timer::Password));
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    EXPECT_FALSE(dialog->hasTimer(timer::Password));
    EXPECT_EQ(dialog->passwordAgeLimit(), 0u);
    dialog->OnTokenEvent(kSerial, event::LoggedIn);
    ASSERT_TRUE(dialog->hasTimer(timer::Password));
    // The limit goes away while the user is logged in; the Changed event has to read it again and
    // drop the timer.
    calls.ageLimit = 0;
    dialog->OnTokenEvent(kSerial, event::Changed);
    EXPECT_FALSE(dialog->hasTimer(timer::Password));
    EXPECT_FALSE(calls.called("changePassword"));
}

} // namespace
} // namespace zxp::tray
