/*
 * Drives the password lockout with a clock and a boot id that the tests set by hand, so that
 * minutes and restarts pass without waiting. Failures are counted per serial, lead first to a
 * timed lock and then to one that time does not lift, and are cleared by a good password. With a
 * folder the count outlives the Lockout object, but not a change of boot id.
 */
#include "clients/zxpapi/Lockout.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace zxp::zxpapi;
using namespace std::chrono_literals;
using State = Lockout::State;

namespace {

struct FakeMachine
{
    std::chrono::nanoseconds now{1'000'000'000'000};
    std::string bootId = "11111111-2222-3333-4444-555555555555";

    // The callbacks read this object's members whenever they are called, so a test moves time by
    // changing `now`. The machine must outlive the Lockout and stay where it is.
    Lockout lockout(std::optional<std::filesystem::path> folder = std::nullopt)
    {
        return Lockout(
            LockoutPolicy{}, std::move(folder), [this] { return now; }, [this] { return bootId; });
    }
};

} // namespace

TEST(Lockout, DefaultPolicyStepByStep)
{
    FakeMachine m;
    Lockout l = m.lockout();
    const std::uint32_t serial = 0x80000042;
    struct Step
    {
        // Passes before the step's action, counted from the step before.
        std::chrono::seconds wait;
        bool fail; // false: a good password
        State after;
    };
    const Step steps[] = {
        {0s, true, State::Open},         // 1
        {0s, true, State::Open},         // 2
        {0s, true, State::TimeLocked},   // 3: a minute's lock
        {59s, false, State::TimeLocked}, // still locked (asking does not count)
        {2s, true, State::TimeLocked},   // 4: the lock starts again
        {61s, true, State::TimeLocked},  // 5
        {61s, true, State::TimeLocked},  // 6
        {61s, true, State::TimeLocked},  // 7
        {61s, true, State::TimeLocked},  // 8
        {61s, true, State::TimeLocked},  // 9
        {61s, true, State::Locked},      // 10: until restart
        {3600s, false, State::Locked},
    };
    // Counts rows, not failures: the row that only asks is step 4, so the tenth failure is
    // reported as step 11.
    int n = 0;
    for (const Step& s : steps) {
        ++n;
        // The third failure locks at 0 s. The question comes at 59 s, still inside the minute, and
        // the next failure at 61 s, just after it.
        m.now += s.wait;
        const State got = s.fail ? l.recordFailure(serial) : l.state(serial);
        EXPECT_EQ(got, s.after) << "step " << n;
    }
    EXPECT_EQ(l.state(0x80000043), State::Open) << "counted per serial";
}

TEST(Lockout, AGoodPasswordClearsTheCount)
{
    FakeMachine m;
    Lockout l = m.lockout();
    l.recordFailure(1);
    l.recordFailure(1);
    l.recordSuccess(1);
    EXPECT_EQ(l.failures(1), 0u);
    // Without the reset this would be the third failure and give TimeLocked.
    EXPECT_EQ(l.recordFailure(1), State::Open);
}

TEST(Lockout, PersistedCountsLastUntilTheMachineRestarts)
{
    zxp::testing::ScopedTestEnvironment env;
    const auto folder = env.machineDir() / "zxpapi" / "lockout";
    FakeMachine m;
    {
        // The inner scope ends this object, so the checks below can only get the count from the
        // folder.
        Lockout l = m.lockout(folder);
        // The clock stands still here, so failures made during the timed lock count as well and
        // ten in a row reach the full lock.
        for (int i = 0; i < 10; ++i)
            l.recordFailure(7);
        EXPECT_EQ(l.state(7), State::Locked);
    }
    EXPECT_EQ(m.lockout(folder).state(7), State::Locked) << "a new agent, the same boot";
    EXPECT_EQ(m.lockout(folder).failures(7), 10u);
    m.bootId = "99999999-2222-3333-4444-555555555555";
    EXPECT_EQ(m.lockout(folder).state(7), State::Open) << "after a restart";
}
