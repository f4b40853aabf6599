/*
 * Checks that separate processes sharing one hive neither lose each other's writes nor miss or
 * invent change signals. The other processes are registry children, started with a command and
 * waited for; their exit code 0 is required before the results are judged. Watches live in the
 * test process and are armed before the child acts, as a watch covers only what happens after
 * arming. Each test, and each case of the watch table, has its own ScopedTestEnvironment, so
 * signals and values cannot carry over.
 */
#include "ChildProcess.h"

#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zxp::win;
using zxp::platform::RegistryKey;
using zxp::platform::RegistryWatch;

namespace {

// Generous: a loaded machine running sanitizers may take its time; a missing event still fails.
constexpr auto kEventWait = std::chrono::seconds(10);

// Eight children write 1000 values each into one key, and the test then looks for all 8000. Each
// child has its own name prefix, so no write can replace another and a missing value means a lost
// one.
TEST(MultiProcessTest, EightProcessesWritingAtOnceLoseNothing)
{
    constexpr int kProcesses = 8, kValues = 1000;
    zxp::testing::ScopedTestEnvironment env;
    std::vector<zxp::testing::Child> children;
    // All are started before the first is waited for, so that their writes overlap.
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(zxp::testing::startRegistryChild(
            {"write", "user", "Software\\Concurrent", "p" + std::to_string(p) + "_", std::to_string(kValues)}));
        ASSERT_GT(children.back().pid, 0);
    }
    for (auto& c : children)
        EXPECT_EQ(zxp::testing::waitChild(c), 0);

    RegistryKey k;
    ASSERT_EQ(k.open(HKEY_CURRENT_USER, u"Software\\Concurrent"), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.handle(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The total also catches values that nobody should have written; the loop below checks names
    // and contents, such as p3_17 holding 17.
    EXPECT_EQ(values, static_cast<DWORD>(kProcesses * kValues));
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kValues; ++i)
            ASSERT_EQ(k.readDword(zxp::platform::toUtf16Lossy("p" + std::to_string(p) + "_" + std::to_string(i))),
                      static_cast<std::uint32_t>(i))
                << p << "_" << i;
    EXPECT_EQ(zxp::testing::hiveIntegrity(env.userDir() / "user.hive"), "ok");
}

// Process A watches; process B acts. A write of A's own to a key of its own comes after B has
// finished, and once A's watch on that key has fired, A's event has seen B's change too.
TEST(MultiProcessTest, ChangeInAnotherProcessSignalsExactlyTheWatchesItMeets)
{
    struct Case
    {
        const char* what;
        const char16_t* watched;
        bool subtree;
        DWORD filter;
        // Handed unchanged to the child as its arguments; the second word picks the hive.
        std::vector<std::string> action;
        bool fires;
    } cases[] = {
        {"value set on the key",
         u"Software\\W",
         false,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"set", "user", "Software\\W", "v", "1"},
         true},
        {"value set below, subtree",
         u"Software\\W",
         true,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"set", "user", "Software\\W\\Sub\\Deep", "v", "1"},
         true},
        {"value set below, key only",
         u"Software\\W",
         false,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"set", "user", "Software\\W\\Sub", "v", "1"},
         false},
        {"subkey made", u"Software\\W", false, REG_NOTIFY_CHANGE_NAME, {"createkey", "user", "Software\\W\\New"}, true},
        {"subkey made, values watched",
         u"Software\\W",
         false,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"createkey", "user", "Software\\W\\New"},
         false},
        {"value set, names watched",
         u"Software\\W",
         true,
         REG_NOTIFY_CHANGE_NAME,
         {"set", "user", "Software\\W", "v", "1"},
         false},
        {"watched key deleted with its parent",
         u"Software\\W\\Sub",
         false,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"deletetree", "user", "Software\\W"},
         true},
        {"sibling written",
         u"Software\\W",
         true,
         REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
         {"set", "user", "Software\\Wx", "v", "1"},
         false},
        {"same path in the other hive",
         u"Software\\W",
         true,
         REG_NOTIFY_CHANGE_LAST_SET,
         {"set", "machine", "Software\\W", "v", "1"},
         false},
        {"only read",
         u"Software\\W",
         true,
         REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
         {"read", "user", "Software\\W\\Sub", "v"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zxp::testing::ScopedTestEnvironment env;
        RegistryKey setup, watched, sentinel;
        // Creating Sub makes W on the way, so every watched path in the table can be opened, and v
        // gives the reading case something to read.
        ASSERT_EQ(setup.create(HKEY_CURRENT_USER, u"Software\\W\\Sub"), ERROR_SUCCESS);
        ASSERT_EQ(setup.writeDword(u"v", 0), ERROR_SUCCESS);
        ASSERT_EQ(watched.open(HKEY_CURRENT_USER, c.watched), ERROR_SUCCESS);
        // Lies outside Software, so no watch from the table covers the sentinel's own write.
        ASSERT_EQ(sentinel.create(HKEY_CURRENT_USER, u"Sentinel"), ERROR_SUCCESS);
        RegistryWatch watch, sentinelWatch;
        // Both are armed before the child starts, so its change cannot come too early to be seen.
        ASSERT_EQ(watch.arm(watched, c.subtree, c.filter), ERROR_SUCCESS);
        ASSERT_EQ(sentinelWatch.arm(sentinel, false, REG_NOTIFY_CHANGE_LAST_SET), ERROR_SUCCESS);

        ASSERT_EQ(zxp::testing::runRegistryChild(c.action), 0);
        if (c.fires) {
            // A signal that is due ends the wait by itself, so these cases need no sentinel.
            EXPECT_TRUE(watch.wait(kEventWait));
            continue;
        }
        // Silence is judged by order instead of by a long wait: this write comes later than the
        // child's, so its arrival marks the point from which the other watch can be read.
        ASSERT_EQ(sentinel.writeDword(u"s", 1), ERROR_SUCCESS);
        ASSERT_TRUE(sentinelWatch.wait(kEventWait));
        EXPECT_FALSE(watch.signalled());
    }
}

// The silent stretch comes first and a real change second, on the same armed watch. The second
// half shows that the watch was working while it kept quiet.
TEST(MultiProcessTest, WatchStaysQuietWithoutAWrite)
{
    zxp::testing::ScopedTestEnvironment env;
    RegistryKey k;
    ASSERT_EQ(k.create(HKEY_CURRENT_USER, u"Software\\Zentrox\\Client"), ERROR_SUCCESS);
    RegistryWatch watch;
    ASSERT_EQ(watch.arm(k, true, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME), ERROR_SUCCESS);
    // This wait is meant to run out, so its 1.5 seconds are spent on every passing run.
    EXPECT_FALSE(watch.wait(std::chrono::milliseconds(1500)));
    // The child writes to Settings, below the watched key, so the signal depends on the watch
    // being armed for the subtree.
    ASSERT_EQ(zxp::testing::runRegistryChild({"set", "user", "Software\\Zentrox\\Client\\Settings", "ShowSplash", "0"}),
              0);
    EXPECT_TRUE(watch.wait(kEventWait));
}

} // namespace
