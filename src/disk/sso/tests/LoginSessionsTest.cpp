// The service's watch for the first user session, against a fake logind on a private bus that the
// process takes for its system bus: what it tells the host, and when; once in the watch itself, and
// once through the service program before the driver's private device in this process.
#include "disk/sso/LoginSessions.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/service/ServiceProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "disk/sso/tests/DriverStandIn.h"
#include "disk/sso/tests/SessionsLogind.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"

namespace zxp::sso {
namespace {

using devicelink::testing::eventually;
using testing::FakeSession;

// Steps of a machine's start: the sessions there when the watch starts, then sessions that logind
// adds one by one, with the drops the watch has asked for after each step.
TEST(FirstSessionWatch, AsksForOneDropWhenTheFirstUserSessionBegins)
{
    const FakeSession greeter{"c1", "greeter", "seat0", ":0", 113};
    const FakeSession lockScreen{"c2", "lock-screen", "seat0", ":0", 113};
    const FakeSession alice{"2", "user", "seat0", ":0", 1000};
    const FakeSession bobOverSsh{"3", "user", "", "", 1001};
    const struct
    {
        const char* what;
        std::vector<FakeSession> atStart;
        int dropsAtStart;
        std::vector<FakeSession> added;
        std::vector<int> dropsAfter;
    } cases[] = {
        {"greeter sessions send nothing", {greeter}, 0, {lockScreen}, {0}},
        {"a user session sends one drop", {greeter}, 0, {alice, bobOverSsh}, {1, 1}},
        {"a remote user session counts as well", {}, 0, {bobOverSsh}, {1}},
        {"a user session there at the start: a drop at the start", {greeter, alice}, 1, {bobOverSsh}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::SessionsLogind logind;
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(logind.start());
        logind.setSessions(c.atStart);
        std::atomic<int> drops{0};
        auto watch = FirstSessionWatch::start([&drops] {
            ++drops;
            return true;
        });
        ASSERT_NE(watch, nullptr);
        // Once it has looked (and, when it told the host, it looks no more), what it asked for so far is
        // final.
        ASSERT_TRUE(eventually([&] { return watch->looks() >= 1; }));
        EXPECT_TRUE(watch->connected());
        EXPECT_EQ(drops.load(), c.dropsAtStart);
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            SCOPED_TRACE(c.added[i].id);
            ASSERT_TRUE(logind.addSession(c.added[i]));
            ASSERT_TRUE(eventually([&] { return watch->looks() >= i + 2 || watch->done(); }));
            EXPECT_EQ(drops.load(), c.dropsAfter[i]);
        }
        EXPECT_EQ(watch->done(), drops.load() > 0);
        // Told once, it follows logind no more: no later session asks the host again.
        if (watch->done())
            EXPECT_TRUE(eventually([&] { return !watch->listening(); }));
        else
            EXPECT_TRUE(watch->listening());
        watch.reset();
    }
}

// The service as its unit runs it: a greeter sends nothing, the first user session has the host
// drop the password (the service's first look ends only after any drop it asked for, so the next
// session's look shows what the first came to), and a user session there at the start has it drop
// the password at the start.
TEST(FirstSessionWatch, TheServiceHasTheHostDropThePasswordAtTheFirstUserSession)
{
    const FakeSession greeter{"c1", "greeter", "seat0", ":0", 113};
    const FakeSession lockScreen{"c2", "lock-screen", "seat0", ":0", 113};
    const FakeSession alice{"2", "user", "seat0", ":0", 1000};
    std::filesystem::create_directories(devicelink::devicePath(fde::kPrivateDeviceName).parent_path());
    {
        SCOPED_TRACE("a greeter, then a user session");
        testing::SessionsLogind logind;
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(logind.start());
        logind.setSessions({greeter});
        testing::DriverStandIn driver;
        driver.keep(u"alice", u"CORP", "pre-boot secret");
        devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(eventually([&] { return logind.lists() >= 1; }));
        ASSERT_TRUE(logind.addSession(lockScreen));
        ASSERT_TRUE(eventually([&] { return logind.lists() >= 2; }));
        EXPECT_EQ(driver.drops(), 0);
        EXPECT_TRUE(driver.pending());
        ASSERT_TRUE(logind.addSession(alice));
        EXPECT_TRUE(eventually([&] { return driver.drops() == 1; }));
        EXPECT_FALSE(driver.pending());
        EXPECT_EQ(service.stop(), 0);
        EXPECT_EQ(driver.drops(), 1);
    }
    {
        SCOPED_TRACE("a user session there at the start");
        testing::SessionsLogind logind;
        ASSERT_TRUE(logind.start());
        logind.setSessions({greeter, alice});
        testing::DriverStandIn driver;
        driver.keep(u"alice", u"CORP", "pre-boot secret");
        devicelink::testing::ServiceProcess service("zxpsrv", service::serviceSocketPath());
        ASSERT_TRUE(service.running());
        EXPECT_TRUE(eventually([&] { return driver.drops() == 1; }));
        EXPECT_FALSE(driver.pending());
        EXPECT_EQ(service.stop(), 0);
    }
}

// A host that does not answer yet is asked again at the next session.
TEST(FirstSessionWatch, AsksAgainWhileTheHostDoesNotAnswer)
{
    testing::SessionsLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    logind.setSessions({{"2", "user", "seat0", ":0"}});
    std::atomic<int> asked{0};
    auto watch = FirstSessionWatch::start([&asked] { return ++asked >= 2; });
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(eventually([&] { return watch->looks() >= 1; }));
    EXPECT_EQ(asked.load(), 1);
    EXPECT_FALSE(watch->done());
    ASSERT_TRUE(logind.addSession({"3", "user", "seat0", ":1"}));
    ASSERT_TRUE(eventually([&] { return watch->done(); }));
    EXPECT_EQ(asked.load(), 2);
}

// Without a system bus the watch stays idle, and the service runs on.
TEST(FirstSessionWatch, WithoutASystemBusTheWatchIsIdle)
{
    zxp::testing::ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zxpsso-test-bus");
    int asked = 0;
    auto watch = FirstSessionWatch::start([&asked] { return ++asked > 0; });
    ASSERT_NE(watch, nullptr);
    watch.reset();
    EXPECT_EQ(asked, 0);
}

} // namespace
} // namespace zxp::sso
