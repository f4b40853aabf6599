/*
 * Runs `TrayApp` in-process against fakes that record its calls as strings, and checks which
 * start-up conditions let the tray run. The fake's fields are set first, then the app is built and
 * started, and afterwards the recorded calls, reports and prompts are compared. Most tests go
 * through `InitInstance` and `ExitInstance`; the disk tool test calls `ResolveStartupLogin`
 * directly.
 */
#include "desktop/tray/TrayApp.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/registry/RegistryKey.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"

#include <gtest/gtest.h>

#include <optional>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::TestSeams;

constexpr std::uint32_t kSerial = 0x1234;

// One row of the start-up table. `starts` decides more than the return value: it also fixes
// whether a dialog must exist and whether the library must be closed once or not at all.
struct StartCase
{
    const char* name;
    std::function<void(FakeTrayCalls&)> setUp;
    bool starts;
    std::vector<std::string> expected;   // calls that must be made
    std::vector<std::string> forbidden;  // calls that must not be made
    // Compared with the first report only. With `nullopt` the reports are not looked at, so a row
    // that must stay silent has to list the report calls in `forbidden`.
    std::optional<std::uint32_t> report; // string id of the report or message shown
};

TEST(TrayStartTest, StartsOrEndsAsTheSessionAllows)
{
    const StartCase cases[] = {
        {"pending restart, also on a second start",
         [](FakeTrayCalls& c) { c.needsReboot = true, c.singleInstance = false; },
         false,
         {"reportDirect 32513", "releaseSingleInstance"},
         {"grabSingleInstance", "initialise"},
         txt::RebootNeeded},
        {"service wait fails",
         [](FakeTrayCalls& c) { c.serviceStatus = 0xE0000426; },
         false,
         {"reportStatus", "releaseSingleInstance"},
         {"initialise", "uninitialise"},
         txt::SubsystemError},
        {"the library refuses the session",
         [](FakeTrayCalls& c) { c.initialiseStatus = 0xC01C0001; },
         false,
         {"reportStatus"},
         {"uninitialise", "insertTokenAndResolveLogin"},
         txt::SubsystemError},
        {"a token present before the start",
         [](FakeTrayCalls& c) { c.presentSerial = kSerial, c.updaterAllowed = true; },
         true,
         {"insertTokenAndResolveLogin", "addTokenEventWindow 32772", "doStartupTasks"},
         {"autoLogin", "runUpdater 0100"},
         std::nullopt},
        {"no token: the updater with its start-up switch",
         [](FakeTrayCalls& c) { c.updaterAllowed = true; },
         true,
         {"autoLogin", "runUpdater 0100"},
         {"runVdMan 1"},
         std::nullopt},
        {"a stored auto-login credential",
         [](FakeTrayCalls& c) { c.autoLoginSerial = kSerial; },
         true,
         {"cleanDecryptedDocuments", "autoLogin", "runVdMan 1", "checkFdeForceChangePassword"},
         {},
         std::nullopt},
        {"insertion fails: reported, start goes on logged out",
         [](FakeTrayCalls& c) { c.insertStatus = 0xC01C0003, c.extendedError = 0xC007001E; },
         true,
         {"reportWithContext"},
         {"autoLogin"},
         txt::InsertingKeyFile},
        {"offline standalone without a key-file reports nothing",
         [](FakeTrayCalls& c) {
             // Same status and extended code as the next row; only `offline` differs, so the two
             // rows together pin down that this flag alone silences the report.
             c.offline = true, c.insertStatus = 0xC01C0001, c.extendedError = codes::tokenlibrary::NoKeyFile;
         },
         true,
         {},
         {"reportWithContext", "reportOne"},
         std::nullopt},
        {"no key-file, not offline: the extended code alone",
         [](FakeTrayCalls& c) { c.insertStatus = 0xC01C0001, c.extendedError = codes::tokenlibrary::NoKeyFile; },
         true,
         {"reportOne"},
         {"reportWithContext"},
         std::nullopt},
    };
    // Each row gets its own fakes and app, so the exact call counts at the end of the loop cover a
    // single start.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrayCalls calls;
        c.setUp(calls);
        TestSeams seams;
        TrayApp app(calls, seams.options());
        EXPECT_EQ(app.InitInstance(), c.starts);
        EXPECT_EQ(app.dialog() != nullptr, c.starts);
        // `name` is a C string, so one side is made a `std::string` to compare text rather than
        // pointers. Renaming the row in the table without changing this literal would silently
        // skip the three checks.
        if (c.starts && c.name == std::string("a stored auto-login credential")) {
            EXPECT_TRUE(app.dialog()->loggedIn());
            EXPECT_TRUE(app.dialog()->autoLoggedIn());
            EXPECT_EQ(app.dialog()->serial(), kSerial);
        }
        // Also called when `InitInstance` returned false, because the release of the
        // single-instance hold is expected on refused starts as well.
        app.ExitInstance();
        for (const std::string& call : c.expected)
            EXPECT_TRUE(calls.called(call)) << call;
        for (const std::string& call : c.forbidden)
            EXPECT_FALSE(calls.called(call)) << call;
        if (c.report) {
            // Guards the `front()` below. A failure here leaves the whole test, so later rows do
            // not run.
            ASSERT_FALSE(calls.reports.empty());
            EXPECT_EQ(calls.reports.front(), trayString(*c.report));
        }
        // The single-instance hold is given back on every path.
        EXPECT_EQ(calls.count("releaseSingleInstance"), 1u);
        // The library is closed exactly when it was opened.
        EXPECT_EQ(calls.count("uninitialise"), c.starts ? 1u : 0u);
    }
}

TEST(TrayStartTest, MissingAssetsSayItInAMessageBox)
{
    FakeTrayCalls calls;
    calls.assets = false;
    ui::ScriptedPrompts prompts;
    TestSeams seams;
    TrayApp app(calls, seams.options());
    EXPECT_FALSE(app.InitInstance());
    app.ExitInstance();
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, ui::qs(trayString(txt::AssetsMissing)));
    EXPECT_FALSE(calls.called("initialise"));
}

TEST(TrayStartTest, ASecondStartTellsTheRunningTrayAndEndsWithoutAnIcon)
{
    FakeTrayCalls firstCalls;
    TestSeams seams;
    TrayApp first(firstCalls, seams.options());
    ASSERT_TRUE(first.InitInstance());
    ASSERT_NE(first.dialog()->hwnd(), nullptr);
    // Runs before the baseline count is taken, so that a login offered by the start itself is not
    // mistaken for the answer to the second start.
    testing::pump(); // its start-up actions
    // Set only after the first tray is up, so its own start found no token present.
    firstCalls.presentSerial = 0x1234;
    const std::size_t before = firstCalls.count("login");

    FakeTrayCalls secondCalls;
    secondCalls.singleInstance = false;
    TrayApp second(secondCalls, seams.options());
    EXPECT_FALSE(second.InitInstance());
    EXPECT_EQ(second.dialog(), nullptr);
    EXPECT_FALSE(secondCalls.called("initialise"));
    second.ExitInstance();

    // The first tray got the message on its own loop and, logged out, offers the login.
    for (int i = 0; i < 100 && firstCalls.count("login") == before; ++i)
        testing::pump();
    // Ending the first tray before the check still lets a failed expectation finish with the app
    // shut down. The loop above stops after 100 pumps, so a message that never arrives shows up as
    // a wrong count, not as a hang.
    first.ExitInstance();
    EXPECT_EQ(firstCalls.count("login"), before + 1);
}

TEST(TrayStartTest, SafeStartShowsTheDiskToolOnlyToALocalAdministratorOfAnUnmanagedMachine)
{
    struct Case
    {
        // `nullopt` means the registry value is absent. The tool is expected for 2 or 3 only, and
        // the last three rows each spoil one other condition: no administrator, managed, remote.
        std::optional<std::uint32_t> value;
        bool administrator;
        bool enterprise;
        bool remote;
        bool manage;
    } cases[] = {
        {2, true, false, false, true},   {3, true, false, false, true},
        {1, true, false, false, false},  {std::nullopt, true, false, false, false},
        {2, false, false, false, false}, {3, true, true, false, false},
        {2, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value.value_or(0) << " admin " << c.administrator
                                          << " managed " << c.enterprise << " remote " << c.remote);
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters"),
                  win::ERROR_SUCCESS);
        // The key outlives a loop pass, so a row without a value must delete what the row before
        // wrote: the third row stores 1, which the fourth must not see. The delete result is
        // ignored because the value may already be absent.
        if (c.value)
            ASSERT_EQ(key.writeDword(u"SafeStart", *c.value), win::ERROR_SUCCESS);
        else
            (void)key.deleteValue(u"SafeStart");
        FakeTrayCalls calls;
        // Gives every row the same successful automatic login, so the serial and flag checks hold
        // throughout and only the `manageFde` call varies.
        calls.autoLoginSerial = kSerial;
        calls.administrator = c.administrator;
        calls.enterprise = c.enterprise;
        calls.remote = c.remote;
        TestSeams seams;
        TrayApp app(calls, seams.options());
        bool autoLoggedIn = false;
        EXPECT_EQ(app.ResolveStartupLogin(false, &autoLoggedIn), kSerial);
        EXPECT_TRUE(autoLoggedIn);
        EXPECT_EQ(calls.called("manageFde"), c.manage);
    }
}

} // namespace
} // namespace zxp::tray
