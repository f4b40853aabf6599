/*
 * Drives the tray's hidden dialog through token events, start-up, timers, shutdown, icon states
 * and mounts, with fakes behind it. Each test makes a FakeTrayCalls and a TestSeams, builds a
 * dialog on them, acts, and compares the dialog's state with the recorded calls. Start-up actions
 * wait for the event loop, so they run at pump() and not on creation. Timer handlers are mostly
 * run through fireTimer instead of waiting for the interval. The tests about a real notification
 * area use a private bus with a fake host and require a bus daemon.
 */
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/MountWatch.h"
#include "desktop/tray/NoAreaNotice.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "ui/DialogTesting.h"
#include "ui/QtText.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace zxp::tray {
namespace {

using testing::FakeTrayCalls;
using testing::makeDialog;
using testing::pump;
using testing::TestSeams;

// 4660 in decimal, which is how it appears in recorded calls such as "logout 4660".
constexpr std::uint32_t kSerial = 0x1234;
constexpr std::uint32_t kOther = 0x9999;

// Looks the text up by id, so expectations do not repeat the wording of the tips.
QString tip(std::uint32_t id)
{
    return ui::qs(trayString(id));
}

TEST(TrayTokenEventTest, EachEventChangesStateIconAndTip)
{
    struct Case
    {
        const char* name;
        std::uint32_t startSerial; // 0: logged out
        std::uint32_t serial;
        std::uint32_t event;
        bool loggedIn;
        // In these rows 0 goes with logged in and 3 with logged out. The icon index is expected to
        // be the same number.
        int stateIndex;
        std::uint32_t tip;
        // Calls that must occur, in any order and possibly among others. An empty list is
        // stricter: it demands that the event caused no call at all.
        std::vector<std::string> expected;
    } cases[] = {
        {"arrival, nobody logged in: the login box",
         0,
         kSerial,
         event::Arrived,
         false,
         3,
         txt::TipLoggedOut,
         {"autoLogin", "login", "explorerRefresh"}},
        {"own token removed", kSerial, kSerial, event::Removed, false, 3, txt::TipLoggedOut, {"explorerRefresh"}},
        // A token other than the logged-in one leaves icon and tip as they were.
        {"another token removed", kSerial, kOther, event::Removed, true, 0, txt::TipLoggedIn, {}},
        {"logged in elsewhere",
         0,
         kSerial,
         event::LoggedIn,
         true,
         0,
         txt::TipLoggedIn,
         {"explorerRefresh", "runVdMan 1", "checkFdeForceChangePassword"}},
        {"logged out elsewhere",
         kSerial,
         kSerial,
         event::LoggedOut,
         false,
         3,
         txt::TipLoggedOut,
         {"explorerRefresh", "runVdMan 1"}},
        {"changed", kSerial, kSerial, event::Changed, true, 0, txt::TipLoggedIn, {"explorerRefresh"}},
        {"refresh", kSerial, kSerial, event::Refresh, true, 0, txt::TipLoggedIn, {"explorerRefresh"}},
        {"unknown event", kSerial, kSerial, 7, true, 0, txt::TipLoggedIn, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for every row, so neither answers nor recorded calls leak from one case to the
        // next.
        FakeTrayCalls calls;
        TestSeams seams;
        auto dialog = makeDialog(calls, seams, c.startSerial);
        // A new dialog starts out busy and would show an animation frame. Ending that first lets
        // the icon index and tip reflect the login state.
        dialog->StopBusyAnimation();
        // Drops what creating the dialog recorded, so the checks below see only the calls caused
        // by the event.
        calls.calls.clear();
        dialog->OnTokenEvent(c.serial, c.event);
        EXPECT_EQ(dialog->loggedIn(), c.loggedIn);
        EXPECT_EQ(dialog->stateIndex(), c.stateIndex);
        EXPECT_EQ(dialog->currentIconIndex(), c.stateIndex);
        EXPECT_EQ(dialog->currentTip(), tip(c.tip));
        for (const std::string& call : c.expected)
            EXPECT_TRUE(calls.called(call)) << call;
        if (c.expected.empty()) {
            // The streamed text is evaluated only when the check fails, and then the list has a
            // first element to show.
            EXPECT_TRUE(calls.calls.empty()) << calls.calls.front();
        }
    }
}

TEST(TrayTokenEventTest, ALoginByAnotherProgramStartsInactivityDetection)
{
    FakeTrayCalls calls;
    calls.settings[u"DetectionMethod"] = 1;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    // The dialog starts logged out and learns of the session only from this event, so the timer
    // checked below must come from the event handler.
    dialog->OnTokenEvent(kSerial, event::LoggedIn);
    EXPECT_EQ(dialog->serial(), kSerial);
    EXPECT_TRUE(dialog->hasTimer(timer::Inactivity));
    EXPECT_EQ(dialog->timerInterval(timer::Inactivity), 5000);
    // After an auto-login the session stays logged in: no detection.
    auto automatic = makeDialog(calls, seams, kSerial, true);
    // The fake still has DetectionMethod at 1, so the missing timer is due to the auto-login flag
    // passed to makeDialog and not to the setting.
    automatic->OnTokenEvent(kSerial, event::LoggedIn);
    EXPECT_FALSE(automatic->hasTimer(timer::Inactivity));
}

TEST(TrayTokenEventTest, ArrivalWithAStoredCredentialLogsInWithoutTheBox)
{
    FakeTrayCalls calls;
    // This is the difference from the arrival row in the table above, where no credential is
    // stored and the failed auto-login is followed by the login box.
    calls.autoLoginSerial = kSerial;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    dialog->OnTokenEvent(kSerial, event::Arrived);
    EXPECT_TRUE(dialog->autoLoggedIn());
    EXPECT_FALSE(calls.called("login"));
}

TEST(TrayTokenEventTest, EventsArriveOverTheMessageBusAndTheWindowIsFoundByItsTitle)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    // Another program has only the class and title to go by, so changing either constant would cut
    // it off from the tray.
    const win::HWND found = win::FindWindowW(kHiddenClass, kHiddenTitle);
    ASSERT_EQ(found, dialog->hwnd());
    ASSERT_TRUE(win::PostMessageW(found, msg::TokenEvent, kSerial, event::LoggedIn));
    // A posted message is handled only when the event loop runs. The limit of 100 rounds turns a
    // lost message into a failed check instead of a hang.
    for (int i = 0; i < 100 && !dialog->loggedIn(); ++i)
        pump();
    EXPECT_TRUE(dialog->loggedIn());
    EXPECT_EQ(dialog->currentTip(), tip(txt::TipLoggedIn));
    // WM_CLOSE from another program (the updater) ends the tray in order.
    ASSERT_TRUE(win::PostMessageW(found, msg::Close, 0, 0));
    for (int i = 0; i < 100 && seams.quits == 0; ++i)
        pump();
    EXPECT_EQ(seams.quits, 1);
    // The number is the serial carried by the posted event, 0x1234, so this also shows that the
    // message's first parameter reached the dialog intact.
    EXPECT_TRUE(calls.called("logout 4660"));
}

TEST(TrayStartupActionsTest, RunInOrderAndOfferTheLogin)
{
    FakeTrayCalls calls;
    // The splash is off by default. Without this the showSplash step would be missing from the
    // order checked below.
    calls.splash = true;
    calls.welcome = true;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    // Creation has only scheduled the start-up actions; the busy state lasts until they have run
    // in pump().
    EXPECT_TRUE(dialog->busy());
    pump();
    const std::vector<std::string> order = {"settingsChanged 0",     "manageRme 1", "recoverFde",
                                            "updaterPostponeValues", "showSplash",  "login"};
    // indexOf gives -1 for a call that was never made, so starting at -1 makes even a missing
    // first call fail, as -1 is not greater than -1. Other calls may lie between the listed ones.
    int last = -1;
    for (const std::string& call : order) {
        const int at = calls.indexOf(call);
        EXPECT_GT(at, last) << call;
        last = at;
    }
    EXPECT_FALSE(dialog->busy());
    // The start-up actions set this timer, so it exists only after pump().
    EXPECT_TRUE(dialog->hasTimer(timer::Settings));
    EXPECT_EQ(dialog->timerInterval(timer::Settings), 1000);
    EXPECT_EQ(dialog->currentTip(), tip(txt::TipLoggedOut));
}

TEST(TrayStartupActionsTest, RootStartsNoRemovableMediaDetector)
{
    FakeTrayCalls calls;
    calls.root = true;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    pump();
    // Shows that the start-up actions did run, so the absence of manageRme below is a decision and
    // not an empty run.
    EXPECT_TRUE(calls.called("recoverFde"));
    EXPECT_FALSE(calls.called("manageRme 1"));
}

TEST(TrayStartupActionsTest, AManagedMachineWithoutASetUpKeyFileShowsNoLoginBox)
{
    FakeTrayCalls calls;
    // On an enterprise client the missing setup matters: the default setupToken of true would not
    // produce the case this test is about.
    calls.enterprise = true;
    calls.setupToken = false;
    calls.offline = true;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    pump();
    EXPECT_FALSE(calls.called("login"));
    EXPECT_FALSE(calls.called("manageRme 1"));
    // The positive check: start-up went through its steps and launched this program, although it
    // offered no login.
    EXPECT_TRUE(calls.called("launchZxpLoy"));
}

TEST(TraySettingsTimerTest, ChangesReapplyExportAndStartTheUpdaterWhenItMayNotWait)
{
    struct Case
    {
        // The five rows in turn: a change is exported; no change does nothing; an update that may
        // not wait starts the updater; a remote session prevents that; so does an updater already
        // running.
        bool changed;
        bool remote;
        bool canPostpone;
        bool running;
        bool exported;
        bool updater;
    } cases[] = {
        {true, false, true, false, true, false},   {false, false, true, false, false, false},
        {false, false, false, false, false, true}, {false, true, false, false, false, false},
        {false, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        FakeTrayCalls calls;
        // Zero is the answer for "changed", so the bool has to be turned round here.
        calls.settingsStatus = c.changed ? 0 : 1;
        calls.remote = c.remote;
        calls.canPostpone = c.canPostpone;
        calls.updaterAllowed = true;
        calls.updaterRunning = c.running;
        TestSeams seams;
        auto dialog = makeDialog(calls, seams, kSerial);
        // Set by hand because the start-up actions, which normally set it, have not run: this test
        // never pumps the event loop.
        dialog->SetTimer(timer::Settings, timer::SettingsMs);
        calls.calls.clear();
        ASSERT_TRUE(dialog->fireTimer(timer::Settings));
        EXPECT_EQ(calls.called("exportUserSettings"), c.exported);
        EXPECT_EQ(calls.called("runUpdater 1000"), c.updater);
        // The timer has to survive its own handler, or later changes of the settings would go
        // unnoticed.
        EXPECT_TRUE(dialog->hasTimer(timer::Settings));
    }
}

TEST(TrayShutdownTest, ShutDownLogsOutExportsRemovesTheIconAndEndsTheLoop)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    calls.calls.clear();
    dialog->ShutDownTray();
    // The whole list is compared, so an extra call or a different order fails too. The logout
    // comes first, ahead of the settings export and the document cleaning.
    const std::vector<std::string> expected = {"logout 4660", "settingsChanged 1", "exportUserSettings",
                                               "cleanDecryptedDocuments"};
    EXPECT_EQ(calls.calls, expected);
    // Checked before the second dialog is made, because both share these seams and another
    // shutdown could raise the count.
    EXPECT_EQ(seams.quits, 1);
    EXPECT_FALSE(dialog->iconAdded());
    // Logout forbidden by policy: the tray ends without logging out.
    FakeTrayCalls kept;
    // Set before shutdown on a dialog that is logged in, so there is a session that would
    // otherwise be logged out, as the first half showed.
    kept.disableLogoutUi = true;
    auto other = makeDialog(kept, seams, kSerial);
    other->ShutDownTray();
    EXPECT_FALSE(kept.called("logout 4660"));
}

TEST(TraySessionEndTest, QueryExportsOnceAndACancelledEndKeepsTheLibraryOpen)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->QueryEndSession();
    // The system may ask more than once. The second query must not export or clean up again, hence
    // the counts of one.
    dialog->QueryEndSession();
    EXPECT_EQ(calls.count("exportUserSettings"), 1u);
    EXPECT_EQ(calls.count("cleanDecryptedDocuments"), 1u);

    // The user cancelled the logout: nothing is closed, events keep coming.
    dialog->EndSession(false);
    EXPECT_FALSE(calls.called("uninitialise"));
    EXPECT_FALSE(calls.called("removeTokenEventWindow"));
    EXPECT_FALSE(dialog->libraryClosed());
    // Works as a probe: a dialog that had closed the library or stopped listening would not follow
    // this event.
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    EXPECT_FALSE(dialog->loggedIn());
    // Logs in again so that the real session end below has a session to log out.
    dialog->OnTokenEvent(kSerial, event::LoggedIn);

    dialog->EndSession(true);
    // Still one: the export made by the query is not repeated when the session really ends.
    EXPECT_EQ(calls.count("exportUserSettings"), 1u);
    EXPECT_TRUE(calls.called("removeTokenEventWindow"));
    EXPECT_TRUE(calls.called("logout 4660"));
    EXPECT_EQ(calls.count("uninitialise"), 1u);
    EXPECT_TRUE(dialog->libraryClosed());
    // A repeated end must not close the library twice, so uninitialise stays at one.
    dialog->EndSession(true);
    EXPECT_EQ(calls.count("uninitialise"), 1u);
}

TEST(TrayHiddenWindowTest, CancelOkAndUnknownCommandsChangeNothing)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    calls.calls.clear();
    // OK and Cancel commonly close a dialog. This one has to stay, since it is the window that
    // receives the token events.
    for (int id : {ui::IDOK, ui::IDCANCEL, 1002, 40000})
        dialog->OnCommand(id, ui::Notification::Clicked);
    EXPECT_TRUE(dialog->windowExists());
    EXPECT_TRUE(calls.calls.empty());
    EXPECT_FALSE(dialog->isVisible());
}

TEST(TrayIconStateTest, TheAnimationRunsOnOneTimerAndRestoresTheLatestState)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    pump(); // the start-up actions, which end the first busy period
    ASSERT_FALSE(dialog->busy());
    dialog->StartBusyAnimation();
    dialog->StartBusyAnimation(); // a restart while running only starts it over
    // Waiting for the index after the first frame proves that the animation advances and does not
    // merely show its opening picture.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->currentIconIndex() >= HiddenDialog::kFirstFrameIndex + 1; }));
    EXPECT_GE(dialog->currentIconIndex(), HiddenDialog::kFirstFrameIndex);
    EXPECT_EQ(dialog->currentTip(), tip(txt::TipBusy));
    // A login arrives while busy: the end of the animation shows it.
    dialog->OnTokenEvent(kSerial, event::LoggedIn);
    dialog->StopBusyAnimation();
    EXPECT_EQ(dialog->currentIconIndex(), HiddenDialog::kLoggedInIndex);
    EXPECT_EQ(dialog->currentTip(), tip(txt::TipLoggedIn));
    // Three frame lengths of real time: if a timer from the doubled start were still running, it
    // would have replaced the icon by now.
    QTest::qWait(3 * HiddenDialog::kFrameMs);
    EXPECT_EQ(dialog->currentIconIndex(), HiddenDialog::kLoggedInIndex);
}

TEST(TrayIconStateTest, WithoutATrayHostTheIconRetriesAndTheProgramKeepsRunning)
{
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, 0);
    EXPECT_FALSE(dialog->iconAdded());
    EXPECT_EQ(dialog->timerInterval(timer::IconRetry), 5000);
    ASSERT_TRUE(dialog->fireTimer(timer::IconRetry));
    // A failed attempt must leave the retry armed, or an area that starts later would never get
    // the icon.
    EXPECT_TRUE(dialog->hasTimer(timer::IconRetry));
    EXPECT_EQ(calls.logged.size(), 1u); // said once, not at every retry
    // Nothing on screen shows the tray: the terminal is told once as well.
    ASSERT_EQ(calls.told.size(), 1u);
    EXPECT_NE(calls.told[0].find(u"No notification area"), std::u16string::npos);
}

TEST(TrayIconStateTest, WithoutANotificationAreaAWindowSaysSoOnceAndOffersTheMenu)
{
    // A session bus of the test's own, whose desktop has no notification area until the test
    // starts one.
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    // The host is connected but its watcher is not started, so at first the bus exists and the
    // notification area does not.
    ui::tray::testing::FakeTrayHost host(bus.connect(QStringLiteral("host")));
    FakeTrayCalls calls;
    TestSeams seams;
    // The dialog is built by hand here because the private bus has to be put into the options
    // before construction.
    HiddenDialogOptions options = seams.options();
    options.bus = bus.connect(QStringLiteral("tray"));
    auto dialog = std::make_unique<HiddenDialog>(calls, 0, false, options);
    ASSERT_TRUE(dialog->Create());
    pump(); // the start-up actions, which end the first busy period
    ASSERT_FALSE(dialog->iconAdded());
    EXPECT_EQ(dialog->noAreaNotice(), nullptr) << "a notification area may still be starting";

    // The first failure stays silent. Only this second attempt, made on the retry timer, brings up
    // the window.
    ASSERT_TRUE(dialog->fireTimer(timer::IconRetry));
    NoAreaNotice* notice = dialog->noAreaNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->windowTitle(), QStringLiteral("Zentrox+"));
    EXPECT_EQ(notice->itemText(NoAreaNotice::kText), tip(txt::NoAreaNotice));
    EXPECT_TRUE(ui::testing::cutTexts(notice).isEmpty()) << ui::testing::cutTexts(notice).join("; ").toStdString();
    // Its button opens the menu the icon would have opened.
    ASSERT_TRUE(ui::testing::clickControl(notice, NoAreaNotice::kMenuButton));
    ASSERT_NE(dialog->trayMenu(), nullptr);
    EXPECT_TRUE(dialog->trayMenu()->isVisible());
    EXPECT_FALSE(dialog->trayMenu()->actions().isEmpty());
    // Puts the menu away so that the next retry runs with only the notice open.
    dialog->trayMenu()->hide();
    ASSERT_TRUE(dialog->fireTimer(timer::IconRetry));
    EXPECT_EQ(dialog->noAreaNotice(), notice) << "one window, not one per retry";

    // A notification area that comes after all takes the notice's place.
    ASSERT_TRUE(host.startWatcher());
    // No timer is fired by hand here; the dialog must find the area by itself, and gets up to 20
    // seconds for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->iconAdded(); }, 20000));
    EXPECT_EQ(dialog->noAreaNotice(), nullptr);

    // Closed by the user, it does not come back in this run.
    auto second = makeDialog(calls, seams, 0);
    ASSERT_TRUE(second->fireTimer(timer::IconRetry));
    ASSERT_NE(second->noAreaNotice(), nullptr);
    ASSERT_TRUE(ui::testing::clickControl(second->noAreaNotice(), ui::IDOK));
    EXPECT_EQ(second->noAreaNotice(), nullptr);
    // The same step that opened the notice a few lines above must now leave it closed, because the
    // user dismissed it.
    ASSERT_TRUE(second->fireTimer(timer::IconRetry));
    EXPECT_EQ(second->noAreaNotice(), nullptr);
}

TEST(TrayIconStateTest, TheWelcomeBalloonCarriesTheProgramIcon)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ui::tray::testing::FakeTrayHost host(bus.connect(QStringLiteral("host")));
    // Watcher and notification service are both started before the dialog exists, so its first
    // attempt can already succeed.
    ASSERT_TRUE(host.startWatcher());
    ASSERT_TRUE(host.startNotifications());
    FakeTrayCalls calls;
    calls.welcome = true;
    TestSeams seams;
    HiddenDialogOptions options = seams.options();
    options.bus = bus.connect(QStringLiteral("tray"));
    auto dialog = std::make_unique<HiddenDialog>(calls, 0, false, options);
    ASSERT_TRUE(dialog->Create());
    // The balloon travels over the bus, so it arrives some time after Create returns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !host.notifications().empty(); }, 20000));
    const QImage shown = host.notifications().front().image;
    ASSERT_FALSE(shown.isNull());
    // The program's icon whatever the state: logged out, the tray shows another one.
    const auto served = [](const QIcon& icon) {
        // Size and pixel format are made equal, because an image comparison would otherwise fail
        // on those alone.
        return icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_RGBA8888);
    };
    EXPECT_EQ(shown, served(calls.loadIcon(kProgramIcon)));
    // Gives the equality above its meaning: it would prove nothing if the fake returned the same
    // picture for every id.
    EXPECT_NE(shown, served(calls.loadIcon(139)));
}

TEST(TrayShredderIconTest, FollowsPolicyAndLeavesTheDesktopAloneWhileLoggedOut)
{
    const std::u16string item = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\"
                                u"{D14D9EFB-B5DE-4e9e-AFAF-6376D0424D2C}";
    // Opens the key anew on each call, so it reports the registry as it is now and keeps no handle
    // between the steps.
    auto exists = [&] {
        platform::RegistryKey key;
        return key.open(win::HKEY_CURRENT_USER, item) == win::ERROR_SUCCESS;
    };
    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    dialog->UpdateDesktopShredderIcon();
    EXPECT_TRUE(exists());
    // Changed under the same dialog, so the policy must be read at each update and not remembered
    // from the first.
    calls.policy = kPolicyNoDesktopShredder;
    dialog->UpdateDesktopShredderIcon();
    EXPECT_FALSE(exists());
    calls.policy = 0;
    dialog->UpdateDesktopShredderIcon();
    // Has to hold before logging out, since "untouched" can only be seen on a key that exists.
    ASSERT_TRUE(exists());
    // Logged out with a set-up key-file: untouched.
    dialog->OnTokenEvent(kSerial, event::LoggedOut);
    dialog->UpdateDesktopShredderIcon();
    EXPECT_TRUE(exists());
    // The machine's switch removes it whatever the login.
    platform::RegistryKey policy;
    // The key lies under the machine's root and not the user's. The value is deleted again further
    // down so that it does not affect later tests.
    ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Zentrox+ Shredder"),
              win::ERROR_SUCCESS);
    ASSERT_EQ(policy.writeDword(u"DisableDesktopShredder", 1), win::ERROR_SUCCESS);
    dialog->UpdateDesktopShredderIcon();
    EXPECT_FALSE(exists());
    (void)policy.deleteValue(u"DisableDesktopShredder");
    // The desktop launcher is written and removed beside the key, and left alone with it.
    std::vector<std::string> launcher;
    for (const std::string& c : calls.calls) {
        if (c.rfind("launcher", 0) == 0)
            launcher.push_back(c);
    }
    // Five updates leave four entries: created, removed by policy, created again, nothing while
    // logged out, and removed by the machine's switch.
    EXPECT_EQ(launcher, (std::vector<std::string>{"launcher+", "launcher-", "launcher+", "launcher-"}));
}

TEST(TrayMountTest, AMountPointTheTrayMountedOpensOnceWhenItAppears)
{
    // The mount point is the fifth field of each line, with special characters in octal: \040 is a
    // space and \134 a backslash. The first line has an optional field before the dash and the
    // others have none, so both forms are covered.
    const auto points = parseMountPoints("22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                         "40 22 0:35 / /media/my\\040disk rw - vfat /dev/sdb1 rw\n"
                                         "41 22 0:36 / /mnt/back\\134slash rw - tmpfs tmpfs rw\n");
    EXPECT_EQ(points, (std::set<std::string>{"/", "/media/my disk", "/mnt/back\\slash"}));

    FakeTrayCalls calls;
    TestSeams seams;
    auto dialog = makeDialog(calls, seams, kSerial);
    // The root directory is a mount point on the running machine, while the next path is not, so
    // one request can be met and the other stays waiting.
    dialog->openWhenMounted("/");
    dialog->openWhenMounted("/not/mounted/here");
    dialog->mountsChanged();
    // The second notice finds the root still mounted. It must not open again, so a request has to
    // be dropped once it is met.
    dialog->mountsChanged();
    EXPECT_EQ(calls.opened, std::vector<std::string>{"/"});
}

} // namespace
} // namespace zxp::tray
