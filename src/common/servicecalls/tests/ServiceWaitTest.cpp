/*
 * Drives the wait for the background service through injected callbacks: a scripted state query, a
 * clock held in a variable, and a sleep that records its length and moves that clock. Waits of
 * minutes therefore finish at once and the exact pauses can be compared. The scripted tests cover
 * result codes in both numberings, the pause between polls and the time limit; the session test
 * adds the steps that follow a successful wait. One later test starts a real service process
 * instead, and the last checks the advice text given to a user.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "clients/service/ServiceProtocol.h"
#include "common/servicecalls/ServiceWait.h"
#include "devices/devicelink/testing/ServiceProcess.h"

namespace zxp::common {
namespace {

using std::chrono::milliseconds;

// A script marker rather than a state: the query in run() turns it into a non-zero return and
// leaves state and hint unwritten.
constexpr std::uint32_t kFail = 0xFFFFFFFF; // a query that fails
constexpr std::uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4, kContinuePending = 5,
                        kPausePending = 6, kPaused = 7;

struct Script
{
    // Must hold at least one entry, since run() clamps its index to size() - 1.
    std::vector<std::uint32_t> states; // the last one repeats
    // Milliseconds, reported unchanged with every successful query of the script.
    std::uint32_t hint = 0;
};

struct WaitRun
{
    std::uint8_t result = 0xFF;
    std::vector<milliseconds> sleeps;
};

// Runs one wait on a script. Time moves only inside the sleep callback, so the elapsed time the
// wait sees is exactly the sum of the pauses it asked for.
WaitRun run(const Script& script, ServiceWaitNumbering numbering)
{
    WaitRun out;
    std::uint64_t now = 5'000'000; // any start
    std::size_t next = 0;
    ServiceWaitOptions options;
    options.numbering = numbering;
    options.queryState = [&](std::uint32_t& state, std::uint32_t& hint) -> std::uint32_t {
        // With two states the index goes 0, 1, 1, 1 and so on, so a wait may poll more often than
        // the script is long.
        const std::uint32_t s = script.states[std::min(next++, script.states.size() - 1)];
        if (s == kFail)
            return 0xE0000426;
        state = s;
        hint = script.hint;
        return 0;
    };
    options.tick = [&] { return now; };
    // Advancing the clock here is what lets a script stuck in a pending state reach the time
    // limit.
    options.sleep = [&](milliseconds pause) {
        out.sleeps.push_back(pause);
        now += static_cast<std::uint64_t>(pause.count());
    };
    out.result = WaitForServiceRunning(options);
    return out;
}

struct WaitCase
{
    const char* what;
    Script script;
    // The code expected under Client numbering; the next field is the one for ProgressIndicator.
    // The same outcome differs between them: paused is 12 here and 6 there.
    std::uint8_t client;
    std::uint8_t progress;
    std::vector<milliseconds> sleeps;
};

// The pause is a tenth of the hint, kept between 1 and 10 seconds: 9999 gives 1000 ms, 15000 gives
// 1500, and 200000 would give 20000 but is cut to 10000. Client numbering tells a failed first
// query (3) from a later one (1); the other numbering answers 8 for both.
TEST(ServiceWait, ScriptedStatesInBothNumberings)
{
    const std::vector<milliseconds> none;
    const WaitCase cases[] = {
        {"running at once, without a sleep", {{kRunning}}, 0, 0, none},
        {"no hint polls every second",
         {{kStopped, kStartPending, kRunning}, 0},
         0,
         0,
         {milliseconds(1000), milliseconds(1000)}},
        {"hint below ten seconds still polls every second",
         {{kStartPending, kRunning}, 9999},
         0,
         0,
         {milliseconds(1000)}},
        {"a tenth of a 15 s hint", {{kStartPending, kRunning}, 15000}, 0, 0, {milliseconds(1500)}},
        {"200 s hint polls every 10 s", {{kStartPending, kRunning}, 200000}, 0, 0, {milliseconds(10000)}},
        {"paused answers at once", {{kPaused}}, 12, 6, none},
        {"stop-pending", {{kStopPending}}, 8, 3, none},
        {"continue-pending", {{kContinuePending}}, 10, 4, none},
        {"pause-pending after a start", {{kStartPending, kPausePending}}, 11, 5, {milliseconds(1000)}},
        {"unknown state", {{9}}, 13, 7, none},
        {"first query fails", {{kFail}}, 3, 8, none},
        {"later query fails", {{kStartPending, kFail}}, 1, 8, {milliseconds(1000)}},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const WaitRun client = run(c.script, ServiceWaitNumbering::Client);
        EXPECT_EQ(client.result, c.client);
        EXPECT_EQ(client.sleeps, c.sleeps);
        EXPECT_EQ(run(c.script, ServiceWaitNumbering::ProgressIndicator).result, c.progress);
    }
}

// The single state repeats without end, so only the limit can finish these waits. Stopped counts
// as still waiting, just like start-pending.
TEST(ServiceWait, StartPendingPastTheLimitGivesUp)
{
    const WaitRun client = run({{kStartPending}, 0}, ServiceWaitNumbering::Client);
    EXPECT_EQ(client.result, 2);
    // Polled every second until 180,001 ms had passed: the 181st poll is past the limit.
    EXPECT_EQ(client.sleeps.size(), 181u);
    EXPECT_EQ(run({{kStopped}, 0}, ServiceWaitNumbering::ProgressIndicator).result, 11);

    // The network provider's short wait, with the same rule.
    std::uint64_t now = 0;
    int polls = 0;
    ServiceWaitOptions options;
    // Polls at 0, 1000 and so on up to 5000 ms make six, all inside the limit; the seventh, at
    // 6000 ms, is past it.
    options.limit = milliseconds(5001);
    options.queryState = [&](std::uint32_t& state, std::uint32_t& hint) -> std::uint32_t {
        ++polls;
        state = kStartPending;
        hint = 0;
        return 0;
    };
    options.tick = [&] { return now; };
    options.sleep = [&](milliseconds pause) { now += static_cast<std::uint64_t>(pause.count()); };
    EXPECT_EQ(WaitForServiceRunning(options), 2);
    EXPECT_EQ(polls, 7);
}

TEST(ServiceWait, SessionNeedsTheLibraryToSeeTheServiceAndBindsTheUser)
{
    ServiceSessionOptions options;
    options.wait.queryState = [](std::uint32_t& state, std::uint32_t& hint) -> std::uint32_t {
        state = kRunning;
        hint = 0;
        return 0;
    };
    int bound = 0;
    options.isServiceRunning = [] { return 0; };
    // The counter doubles as the return value: the first call gives 1, which counts as success,
    // and a count still at 0 shows that the call was not reached.
    options.initDll = [&](const void*) { return ++bound; };
    EXPECT_FALSE(StartServiceSession(options));
    EXPECT_EQ(bound, 0);
    options.isServiceRunning = [] { return 1; };
    EXPECT_TRUE(StartServiceSession(options));
    EXPECT_EQ(bound, 1);
    // A zero from initDll fails the session even though the service runs and the library sees it.
    options.initDll = [](const void*) { return 0; };
    EXPECT_FALSE(StartServiceSession(options));
}

TEST(ServiceWait, RunningServiceAnswersAtOnce)
{
    devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(service.running());
    int sleeps = 0;
    ServiceSessionOptions options;
    // Only the sleep is replaced, the other callbacks keep their defaults. An unexpected pause is
    // counted instead of slowing the test.
    options.wait.sleep = [&](milliseconds) { ++sleeps; };
    EXPECT_EQ(WaitForServiceRunning(options.wait), 0);
    EXPECT_TRUE(StartServiceSession(options));
    EXPECT_EQ(sleeps, 0);
}

// A program that gave up waiting names the service and how to start it, on either kind of machine.
TEST(ServiceWait, AdviceNamesTheServiceAndHowToStartIt)
{
    const struct
    {
        bool systemd;
        std::u16string_view command;
    } cases[] = {
        {true, u"sudo systemctl start zxpsrv"},
        {false, u"bash scripts/services start"},
    };
    for (const auto& c : cases) {
        const std::u16string advice = serviceStartAdvice(c.systemd);
        EXPECT_NE(advice.find(u"(zxpsrv) does not answer"), std::u16string::npos) << c.systemd;
        EXPECT_NE(advice.find(c.command), std::u16string::npos) << c.systemd;
    }
    // systemd creates this directory when it is the running init system, so the expected text
    // follows the machine the test runs on.
    EXPECT_EQ(serviceStartAdvice(), serviceStartAdvice(std::filesystem::is_directory("/run/systemd/system")));
}

} // namespace
} // namespace zxp::common
