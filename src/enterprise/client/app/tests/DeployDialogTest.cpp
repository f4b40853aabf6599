// The main window offscreen: it starts hidden in the tray, takes activity lines from any thread,
// answers its tray commands and buttons, and lets the server link go only after a running check
// ended.
#include "enterprise/client/app/DeployDialog.h"

#include "enterprise/client/app/SessionWatch.h"
#include "enterprise/client/core/ClientSettings.h"
#include "enterprise/client/protocol/ProtocolUtil.h"
#include "platform/Environment.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "testing/ReadRest.h"
#include "ui/PromptScript.h"
#include "ui/QtText.h"
#include "ui/session/tests/FakeLogind.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace zxp::enterprise::app {
namespace {

// A check runner double: records what was asked, and can hold a check running on a thread of its
// own until it is asked to stop.
class CheckDouble final : public CheckRunner
{
public:
    // Flags of each check asked for, in order, so a test can compare the whole list. It has no
    // lock: the thread made by startRunning() never touches it.
    std::vector<std::uint32_t> started;
    // Set on the check's thread once it has looked at the server link. A test that finds it true
    // after ReleaseServerLink() knows that the release waited for that thread.
    std::atomic<bool> finished{false};
    CZXPEnterpriseProxyManager* usedManager = nullptr;
    // Filled in by make(), since the dialog takes the runner in its constructor and so cannot
    // exist first. It must be set before StartCheckCountdown() or startRunning() is used, and it
    // points at the dialog made last.
    CDeployDlg* dialog = nullptr;

    int ticks = 0;
    // The value last handed to ServerLinkChanged(): the dialog's manager after Create(), null once
    // the link was released.
    CZXPEnterpriseProxyManager* link = nullptr;

    void HandleCheckTimeout(std::uint32_t flags) override { started.push_back(flags); }
    void StartCheckCountdown() override { dialog->StartCountdownTimer(3600); }
    void OnCountdownTick() override { ++ticks; }
    void ServerLinkChanged(CZXPEnterpriseProxyManager* epm) override { link = epm; }
    void startRunning()
    {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_lock);
            // The predicate matters when StopAndJoin() runs before this thread gets here: m_stop
            // is already true, so the wait returns at once instead of missing the wake-up.
            m_wake.wait(lock, [this] { return m_stop; });
            // The check still reaches the server link while it winds down.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The 50 ms before this line give a release that does not wait enough time to clear
            // the link, and then the expectation fails.
            EXPECT_NE(dialog->proxyManager(), nullptr);
            finished = true;
        });
    }
    // May be called more than once, and without a started thread: after the first join the thread
    // is no longer joinable. m_stop stays true, so one double can hold only one running check.
    void StopAndJoin() override
    {
        {
            // The lock ends with this block, before the join. The waiting thread needs m_lock to
            // come out of its wait, so joining while holding it would never return.
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // A std::thread destroyed while joinable terminates the process. Joining in the body also
    // comes before the members go, and the lock and condition variable the thread uses are
    // destroyed before m_thread itself.
    ~CheckDouble() override { StopAndJoin(); }

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Guarded by m_lock on both sides.
    bool m_stop = false;
};

// Holds what the dialogs are built from. Tests change state and calls first and then use make();
// the dialogs are locals of the test body, so they are destroyed before the runner and the other
// members here.
class DeployDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        state.title = u"Zentrox+ Enterprise Deployment Client";
        state.settings.server = u"es.example.test";
        state.settings.checkPeriodMins = 60;
        state.identity.idText = u"A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF";
        state.identity.name = u"ws-7";
        store = platform::placePath(platform::Place::UserState) / "store.xml";
        // Captures the fixture, not the path, so the store used is the one set at the moment the
        // dialog asks for its manager.
        calls.makeProxyManager = [this] { return std::make_unique<CZXPEnterpriseProxyManager>(store); };
        calls.userList = [](FdeUserListBuffer& list) {
            // Thirteen bytes are just a size that can be recognised: the tests look for 13 in
            // userList() after Create() and for an empty list after the link was released.
            list.bytes.assign(13, 0);
            return 0u;
        };
        // Records the path instead of starting a viewer, which lets the Show Log test check
        // exactly what would have been opened.
        calls.openDocument = [this](const std::filesystem::path& path) {
            opened.push_back(path);
            return true;
        };
        calls.userName = [] { return std::u16string(u"jo"); };
        calls.isAdministrator = [] { return false; };
    }
    // Only constructs the dialog. Create() is left to the test, so the runner already knows its
    // dialog when the window is made, and a test can also expect Create() to fail.
    std::unique_ptr<CDeployDlg> make()
    {
        auto d = std::make_unique<CDeployDlg>(state, checks, calls);
        checks.dialog = d.get();
        return d;
    }

    ClientState state;
    CheckDouble checks;
    DeployDialogCalls calls;
    std::filesystem::path store;
    std::vector<std::filesystem::path> opened;
};

TEST_F(DeployDialogTest, StartsHiddenInTheTrayWithItsIdentity)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    EXPECT_TRUE(d->inTray());
    EXPECT_FALSE(d->isVisible());
    EXPECT_NE(d->proxyManager(), nullptr);
    EXPECT_EQ(d->userList().bytes.size(), 13u);
    EXPECT_EQ(d->itemText(DeployId::WorkstationId), QStringLiteral("A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF"));
    EXPECT_EQ(d->itemText(DeployId::Server), QStringLiteral("es.example.test"));
    EXPECT_EQ(d->itemText(DeployId::WorkstationName), QStringLiteral("ws-7"));
    EXPECT_EQ(d->itemText(DeployId::Status), QStringLiteral("Waiting..."));
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Zentrox+ Enterprise Deployment Client"));
    EXPECT_FALSE(d->isItemShown(DeployId::Settings)); // the user may not change the proxy
    EXPECT_FALSE(d->expanded());
    // The count-down's ticks go to the schedule, which is told the server link.
    EXPECT_EQ(checks.link, d->proxyManager());
    // Fires the timer by hand, so the tick count is exactly 1 and does not depend on how long the
    // test takes.
    ASSERT_TRUE(d->fireTimer(kCountdownTimerId));
    EXPECT_EQ(checks.ticks, 1);
    d->ReleaseServerLink();
    EXPECT_EQ(checks.link, nullptr);
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, TheSettingsButtonFollowsTheProxyRights)
{
    // The flag has to be in the state before make(). Without it, as in the fixture's default
    // state, the button is hidden.
    state.proxy.flags = ClientProxySettings::kUserCanChange;
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    EXPECT_TRUE(d->isItemShown(DeployId::Settings));
    EXPECT_TRUE(d->isItemEnabled(DeployId::Settings));
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, LinesFromOtherThreadsArriveWithTheirTime)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    // A line from the window's own thread is in the list at once; it is the one counted below
    // before any event was processed.
    d->AddLogItem(1, 6, u"on the window's thread", 0, false);
    std::thread other([&d] { d->AddLogItem(2, 0, u"from a check", 0, true); });
    // After the join the other thread has surely handed over its line, yet the count is still 1:
    // the line waits as an event until processEvents() runs on the window's thread.
    other.join();
    EXPECT_EQ(d->activityCount(), 1);
    QApplication::processEvents();
    ASSERT_EQ(d->activityCount(), 2);
    // Row 1 is the second line, as new lines go to the end. Column 1 holds the text and column 0
    // the time, which is only checked for being there because its value changes with each run.
    EXPECT_EQ(d->activityText(1, 1), QStringLiteral("from a check"));
    EXPECT_FALSE(d->activityText(1, 0).isEmpty());
    d->OnCommand(DeployId::Clear, ui::Notification::Clicked);
    EXPECT_EQ(d->activityCount(), 0);

    // A line posted after the window is gone is dropped.
    d->DestroyWindow();
    // The dialog object still exists here, only its window is destroyed, so the call itself is
    // valid.
    d->AddLogItem(3, 0, u"too late", 0, true);
    QApplication::processEvents();
    EXPECT_EQ(d->activityCount(), 0);
}

TEST_F(DeployDialogTest, TrayCommandsAndTheCloseBoxKeepItInTheTray)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    // A double-click starts a check and is handled; other mouse messages go to the icon.
    EXPECT_EQ(d->sendMessage(dialogs::kTrayNotifyMessage, 128, dialogs::kWmLButtonDblClk), 1);
    EXPECT_EQ(d->sendMessage(dialogs::kTrayNotifyMessage, 128, dialogs::kWmRButtonUp), 0);
    EXPECT_FALSE(d->isVisible());
    d->OnCommand(dialogs::kCmdEnterpriseSync, ui::Notification::Clicked);
    d->OnCommand(DeployId::Sync, ui::Notification::Clicked);
    // Three entries for three requests: the double-click, the tray command and the Sync button.
    // The right-button message in between added none.
    EXPECT_EQ(checks.started, (std::vector<std::uint32_t>{kCheckFlagsUser, kCheckFlagsUser, kCheckFlagsUser}));
    EXPECT_TRUE(d->isItemEnabled(DeployId::Sync));

    d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked);
    EXPECT_FALSE(d->inTray());
    EXPECT_TRUE(d->isVisible());
    d->OnCommand(ui::IDOK, ui::Notification::Clicked);
    EXPECT_TRUE(d->inTray());
    EXPECT_FALSE(d->isVisible());
    EXPECT_NE(d->proxyManager(), nullptr) << "OK only hides the window";

    d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked);
    // Goes through Qt's close handling instead of a command, and must end in the same state as OK:
    // hidden, with the icon back.
    d->close();
    EXPECT_TRUE(d->inTray());
    EXPECT_FALSE(d->isVisible());
    d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked);
    // The window must be on screen first, hence the Show Window command before it. The state
    // change is then given a run of the event loop before the result is checked.
    d->setWindowState(Qt::WindowMinimized);
    QApplication::processEvents();
    EXPECT_TRUE(d->inTray());
    EXPECT_FALSE(d->isVisible());

    // Works while the window is hidden, too. The details start folded, so one press unfolds them.
    d->OnCommand(DeployId::More, ui::Notification::Clicked);
    EXPECT_TRUE(d->expanded());
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, HideActivityPopupIsStoredOnlyWhereTheUsersKeyExists)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    EXPECT_TRUE(d->showActivityPopup());
    // The box is set before the command is sent because the handler goes by the box's state. It
    // does not toggle: the second command below leaves the box alone and still stores 1.
    d->setCheckState(DeployId::HidePopup, ui::BST_CHECKED);
    d->OnCommand(DeployId::HidePopup, ui::Notification::Clicked);
    EXPECT_FALSE(d->showActivityPopup());
    platform::RegistryKey user;
    // The choice already holds for this run, but with no key there the handler stored nothing and
    // did not create one.
    EXPECT_NE(user.open(win::HKEY_CURRENT_USER, kCentralCtrlKey), win::ERROR_SUCCESS) << "no key was made";

    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, kCentralCtrlKey), win::ERROR_SUCCESS);
    d->OnCommand(DeployId::HidePopup, ui::Notification::Clicked);
    // The stored value has the opposite sense of showActivityPopup(): 1 means hidden, so the
    // getter returns false.
    EXPECT_EQ(user.readDword(u"HideActivityPopup"), 1u);
    d->DestroyWindow();

    // The next start takes the stored choice.
    auto again = make();
    ASSERT_TRUE(again->Create(false));
    EXPECT_FALSE(again->showActivityPopup());
    EXPECT_TRUE(again->isChecked(DeployId::HidePopup));
    again->DestroyWindow();
}

TEST_F(DeployDialogTest, ShowLogOpensTheClientLog)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    d->OnCommand(DeployId::ShowLog, ui::Notification::Clicked);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], GetLogFilePath());
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, EndingTheSessionWaitsForARunningCheck)
{
    // Put into the state before make(), like the other settings. The token events are then handed
    // to the dialog directly, so no real token is needed.
    state.tokens = std::make_unique<TokenList>(TokenCalls{});
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    // A key-file login asks for a check on the window's thread.
    d->OnTokenEvent(0x80000001, kTokenLoggedIn);
    // The login only queues its request; the check is asked for when the window's thread processes
    // its events.
    QApplication::processEvents();
    // Counts the login flag alone, so a check asked for with other flags does not disturb the
    // result.
    EXPECT_EQ(std::count(checks.started.begin(), checks.started.end(), kCheckFlagsLogin), 1);
    checks.started.clear();

    checks.startRunning();
    // Must block until the check ended. The order is: stop is set, the thread sleeps 50 ms, still
    // finds the link, sets finished and is joined; only then is the link dropped. Clearing the
    // link first would fail the expectation inside the thread.
    d->ReleaseServerLink();
    EXPECT_TRUE(checks.finished);
    EXPECT_EQ(d->proxyManager(), nullptr);
    // The list goes with the link: 13 bytes after Create(), none now.
    EXPECT_TRUE(d->userList().bytes.empty());
    // Without the link a login asks for no check.
    d->OnTokenEvent(0x80000001, kTokenLoggedIn);
    QApplication::processEvents();
    EXPECT_EQ(std::count(checks.started.begin(), checks.started.end(), kCheckFlagsLogin), 0);
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, OtherProgramsFindTheWindowByItsTitleAndAskForChecks)
{
    const std::filesystem::path logPath = platform::placePath(platform::Place::UserState) / "bus-client.log";
    CDeployLog log;
    ASSERT_TRUE(log.Open(logPath));
    // Installed before the window exists, so that the line about the request, looked for at the
    // end, is written to this file.
    setProcessLog(&log);
    // Comes before the message numbers are used for posting and before the window that must
    // recognise them is made.
    ASSERT_TRUE(RegisterClientMessages());
    const ClientMessages& messages = clientMessages();
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    const win::HWND window = win::FindWindowW(nullptr, u"Zentrox+ Enterprise Deployment Client");
    ASSERT_NE(window, nullptr) << "the window is on the session's message bus under its title";
    // The requests come from the window's own queue: the posters wait for nothing.
    EXPECT_TRUE(win::PostMessageW(window, messages.checkEs, 0x0F, 0x1234));
    // Carries no flags of its own: both parameters are 0, and the message itself makes the dialog
    // use kCheckFlagsRefreshFde.
    EXPECT_TRUE(win::PostMessageW(window, messages.refreshFde, 0, 0));
    EXPECT_TRUE(win::PostMessageW(window, messages.addLogItem, 0, 0)); // not taken from other programs
    // The posts arrive over the bus, so the events are polled, at most 400 times with 5 ms
    // between. The loop ends as soon as both checks were asked for.
    for (int i = 0; i < 400 && checks.started.size() < 2; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The exact list also proves the order of the posts was kept.
    EXPECT_EQ(checks.started, (std::vector<std::uint32_t>{0x0F, kCheckFlagsRefreshFde}));
    // The log is a local of this test, so it must not stay installed after it. The test of the
    // manager without a log also starts by requiring that there is none.
    setProcessLog(nullptr);
    std::ifstream in(logPath);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_NE(text.find("CDeployDlg::ProcessUserMessage_Sync : f 1234"), std::string::npos) << text;

    // Gone with the window: a later start of the client finds none and starts a new one.
    d->DestroyWindow();
    EXPECT_EQ(win::FindWindowW(nullptr, u"Zentrox+ Enterprise Deployment Client"), nullptr);
}

// The updater ends the client before it installs: its close changes nothing, its quit ends the
// client's loop.
TEST_F(DeployDialogTest, TheUpdatersQuitEndsTheClientsLoop)
{
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    const win::HWND window = win::FindWindowW(nullptr, u"Zentrox+ Enterprise Deployment Client");
    ASSERT_NE(window, nullptr);
    // Posted from inside the running loop, the close first, so that anything the close changed
    // would still show after the quit ended exec().
    QTimer::singleShot(0, [window] {
        win::PostMessageW(window, win::WM_CLOSE, 0, 0);
        win::PostMessageW(window, 0x0012, 0, 0);
    });
    // A guard against hanging: if the quit is not taken, the loop ends after 20 seconds with 1 and
    // the expectation of 0 fails.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
    // Neither message took the window out of the tray or dropped the link; the quit only makes
    // exec() return.
    EXPECT_TRUE(d->inTray());
    EXPECT_NE(d->proxyManager(), nullptr);
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, WithoutTheProcessLogTheManagerSaysSoAndGoesOnWithoutLogging)
{
    // Takes the message box and keeps its text and caption, so nobody has to answer it.
    ui::ScriptedPrompts prompts;
    ASSERT_EQ(processLog(), nullptr);
    // The real calls, not the fixture's: the message box and the log line come from the factory in
    // here.
    const DeployDialogCalls system = SystemDeployDialogCalls();
    auto manager = system.makeProxyManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(prompts.shown().size(), 1u);
    EXPECT_EQ(prompts.shown()[0].text, QStringLiteral("Failed to getlogptr!"));
    EXPECT_EQ(prompts.shown()[0].caption, QStringLiteral("DEBUG"));
    manager.reset();

    // With the log the manager writes its start there and shows nothing.
    const std::filesystem::path logPath = platform::placePath(platform::Place::UserState) / "manager.log";
    CDeployLog log;
    ASSERT_TRUE(log.Open(logPath));
    setProcessLog(&log);
    manager = system.makeProxyManager();
    // The manager is destroyed while its log is still installed, and only then is the log taken
    // away.
    manager.reset();
    setProcessLog(nullptr);
    // The prompts are counted since the start of the test, so 1 means the second manager added
    // none.
    EXPECT_EQ(prompts.shown().size(), 1u);
    std::ifstream in(logPath);
    const std::string text = zxp::testing::readRest(in);
    EXPECT_NE(text.find("Started ZXPLoy2 - Proxy Manager"), std::string::npos) << text;
}

// logind on a bus of the test's own, standing for the system bus.
TEST_F(DeployDialogTest, LogindsWordOnTheSessionAsksForChecksAndItsEndReleasesTheServerLink)
{
    ui::tray::testing::PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    // Separate connections for the listener and for logind give them different senders on the bus,
    // which the check of the foreign sender further down relies on.
    QDBusConnection system = bus.connect(QStringLiteral("system"));
    QDBusConnection logind = bus.connect(QStringLiteral("logind"));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    const QString ours = QStringLiteral("/org/freedesktop/login1/session/_32");
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    // The session's path is given, so this watch has to look up nothing; the signals below are
    // sent on exactly this path.
    SessionWatch watch(system, ours);
    d->WatchSession(watch);
    // Runs the event loop for the whole time given, in slices of up to 20 ms. Signals need time on
    // the bus, and where nothing may happen the full wait is what makes the check mean something.
    auto pump = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    // Lets what the start set off settle before the list is cleared, so that only checks caused by
    // the signals are compared.
    pump(200);
    checks.started.clear();

    auto changed = [&](const QString& interface, const QVariantMap& values) {
        QDBusMessage m = QDBusMessage::createSignal(ours, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("PropertiesChanged"));
        // The arguments of the standard PropertiesChanged signal: the interface, the changed
        // values and the names of invalidated properties, here none.
        m << interface << values << QStringList{};
        return m;
    };
    const QString session = QStringLiteral("org.freedesktop.login1.Session");
    ASSERT_TRUE(logind.send(changed(session, {{QStringLiteral("Active"), false}})));
    ASSERT_TRUE(logind.send(changed(session, {{QStringLiteral("LockedHint"), true}})));
    ASSERT_TRUE(logind.send(changed(session, {{QStringLiteral("IdleHint"), true}}))); // neither
    ASSERT_TRUE(logind.send(changed(QStringLiteral("org.example.Other"), {{QStringLiteral("Active"), true}})));
    // The same signal from a sender that is not logind.
    QDBusConnection other = bus.connect(QStringLiteral("other"));
    ASSERT_TRUE(other.send(changed(session, {{QStringLiteral("Active"), true}})));
    pump(600);
    // Five signals, two checks: Active and LockedHint from logind count. IdleHint, the other
    // interface and the other sender would each have made the list longer.
    EXPECT_EQ(checks.started, (std::vector<std::uint32_t>{kCheckFlagsSessionChange, kCheckFlagsSessionChange}));

    // Another session's end changes nothing; this one's releases the link.
    auto removed = [](const QString& id, const QString& path) {
        QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                    QStringLiteral("org.freedesktop.login1.Manager"),
                                                    QStringLiteral("SessionRemoved"));
        // The path is wrapped so that it travels as a D-Bus object path; a plain QString would
        // give the signal another signature.
        m << id << QVariant::fromValue(QDBusObjectPath(path));
        return m;
    };
    ASSERT_TRUE(logind.send(removed(QStringLiteral("7"), QStringLiteral("/org/freedesktop/login1/session/_37"))));
    pump(300);
    EXPECT_NE(d->proxyManager(), nullptr);
    ASSERT_TRUE(logind.send(removed(QStringLiteral("2"), ours)));
    pump(300);
    EXPECT_EQ(d->proxyManager(), nullptr);
    d->DestroyWindow();

    // The machine going down ends the session's link too.
    auto again = make();
    ASSERT_TRUE(again->Create(false));
    // The same watch now serves the second dialog, after the first one's window was destroyed.
    again->WatchSession(watch);
    QDBusMessage shutdown = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("PrepareForShutdown"));
    // True announces that the shutdown is about to begin.
    shutdown << true;
    ASSERT_TRUE(logind.send(shutdown));
    pump(300);
    EXPECT_EQ(again->proxyManager(), nullptr);
    again->DestroyWindow();
}

// Started from the desktop's autostart, the client is in no session of its own and logind finds
// none by its process: the watch takes the session the environment names, else logind's "auto"
// session, and hears that session's changes and its end.
TEST(SessionWatchTest, FindsItsSessionWithoutBeingInOneAndHearsItsChangesAndItsEnd)
{
    zxp::ui::testing::FakeLogind logind;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(logind.start());
    const QString graphical = QStringLiteral("/org/freedesktop/login1/session/_32");
    const QString named = QStringLiteral("/org/freedesktop/login1/session/c7");
    zxp::ui::testing::FakeLogind::Answers answers;
    answers.autoSession = graphical;
    // The only session id this logind knows, so "x9" in the cases below is not found and falls
    // back to the "auto" session.
    answers.sessions = {{QStringLiteral("c7"), named}};
    logind.setAnswers(answers);
    QDBusConnection system = QDBusConnection::connectToBus(logind.address(), QStringLiteral("session-watch"));
    ASSERT_TRUE(system.isConnected());
    const struct
    {
        const char* what;
        const char* environment; // XDG_SESSION_ID; null: unset
        QString session;
    } cases[] = {
        {"none named", nullptr, graphical},
        {"named", "c7", named},
        {"named but unknown to logind", "x9", graphical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The environment has to be set before the watch is made, as its constructor picks the
        // session.
        if (c.environment != nullptr)
            ::setenv("XDG_SESSION_ID", c.environment, 1);
        else
            ::unsetenv("XDG_SESSION_ID");
        SessionWatch watch(system);
        EXPECT_EQ(watch.sessionPath(), c.session);
        std::vector<std::pair<bool, bool>> changes;
        int ended = 0;
        watch.onSessionChange = [&](bool active, bool locked) { changes.emplace_back(active, locked); };
        watch.onEndSession = [&] { ++ended; };

        QDBusMessage locked = QDBusMessage::createSignal(c.session, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        locked << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap{{QStringLiteral("LockedHint"), true}}
               << QStringList{};
        ASSERT_TRUE(logind.send(locked));
        ASSERT_TRUE(ui::tray::testing::FakeTrayHost::waitFor([&] { return !changes.empty(); }));
        // The signal carried LockedHint alone, so the first value shows that the watch takes the
        // session as active until told otherwise.
        EXPECT_EQ(changes.front(), std::make_pair(true, true));

        QDBusMessage removed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                          QStringLiteral("org.freedesktop.login1.Manager"),
                                                          QStringLiteral("SessionRemoved"));
        // The id is "7" in all three cases while the path is that of the watched session: the path
        // decides whether it is ours.
        removed << QStringLiteral("7") << QVariant::fromValue(QDBusObjectPath(c.session));
        ASSERT_TRUE(logind.send(removed));
        ASSERT_TRUE(ui::tray::testing::FakeTrayHost::waitFor([&] { return ended == 1; }));
    }
    ::unsetenv("XDG_SESSION_ID");
    QDBusConnection::disconnectFromBus(QStringLiteral("session-watch"));
}

// A notification area on a bus of the test's own: the icon is there exactly while the window is
// hidden, also after the area was re-created.
TEST_F(DeployDialogTest, TheTrayIconIsThereWhileTheWindowIsHiddenAndComesBackWithANewTaskbar)
{
    ui::tray::testing::PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    // Set before make(), so that the dialog's icon goes to this bus and not to the desktop's.
    calls.trayBus = bus.connect(QStringLiteral("client"));
    ui::tray::testing::FakeTrayHost host(bus.connect(QStringLiteral("host")));
    ASSERT_TRUE(host.startWatcher());
    using ui::tray::testing::FakeTrayHost;
    auto d = make();
    ASSERT_TRUE(d->Create(false));
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return d->trayIcon().shown(); }, 30000));

    // The steps build on each other: each hiding step needs the window on screen, so a Show Window
    // comes before it.
    struct Step
    {
        const char* what;
        std::function<void()> act;
        bool inTray;
    };
    const Step steps[] = {
        {"Show Window", [&] { d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked); }, false},
        {"OK", [&] { d->OnCommand(ui::IDOK, ui::Notification::Clicked); }, true},
        {"Show Window again", [&] { d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked); }, false},
        {"minimise",
         [&] {
             d->setWindowState(Qt::WindowMinimized);
             QApplication::processEvents();
         },
         true},
        {"Show Window for the close box", [&] { d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked); },
         false},
        {"close box", [&] { d->close(); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(d->inTray(), step.inTray);
        EXPECT_EQ(d->isVisible(), !step.inTray);
        // The window's own state is right as soon as the step ran, but the icon follows over the
        // bus and has to be waited for, at most 30 seconds.
        EXPECT_TRUE(FakeTrayHost::waitFor([&] { return d->trayIcon().shown() == step.inTray; }, 30000));
    }

    // The area goes and comes back while the window is hidden: the icon is added again.
    const auto registrations = host.registered().size();
    host.stopWatcher();
    // Waiting until the icon is gone keeps the next wait from being met by the old icon.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !d->trayIcon().shown(); }, 30000));
    ASSERT_TRUE(host.startWatcher());
    // The count must be exactly one higher, so an icon registered twice fails here as well.
    ASSERT_TRUE(FakeTrayHost::waitFor(
        [&] { return d->trayIcon().shown() && host.registered().size() == registrations + 1; }, 30000));
    EXPECT_TRUE(d->inTray());

    // ... and while the window is on screen: no icon comes back.
    d->OnCommand(dialogs::kCmdShowWindow, ui::Notification::Clicked);
    host.stopWatcher();
    ASSERT_TRUE(host.startWatcher());
    // The condition never holds, so this just runs the events for 500 ms, time in which a wrongly
    // added icon would appear.
    FakeTrayHost::waitFor([] { return false; }, 500);
    EXPECT_FALSE(d->trayIcon().shown());
    EXPECT_EQ(host.registered().size(), registrations + 1);
    d->DestroyWindow();
}

TEST_F(DeployDialogTest, AProxyManagerThatCannotStartEndsTheClient)
{
    // The switch belongs to the class, not to one manager, so it is turned off right after
    // Create() and before the expectations that follow; otherwise the managers of later tests
    // would fail too.
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(true);
    auto d = make();
    EXPECT_FALSE(d->Create(false));
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(false);
    EXPECT_EQ(d->proxyManager(), nullptr);
}

} // namespace
} // namespace zxp::enterprise::app
