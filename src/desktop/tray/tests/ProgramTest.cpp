// The real tray program in a session of the test's own: a private session bus with a tray host and
// a notification service of the test's, the real token agent, and logins made from this process.
#include "clients/zxpapi/zxpapi.h"
#include "desktop/tray/HiddenDialog.h"
#include "desktop/tray/TrayMessages.h"
#include "desktop/tray/TrayTexts.h"
#include "desktop/tray/tests/TrayTestSupport.h"
#include "platform/ipc/MessageBus.h"
#include "platform/registry/RegistryKey.h"
#include "testing/Capabilities.h"
#include "ui/QtText.h"
#include "ui/tray/DBusMenu.h"
#include "ui/tray/StatusNotifierItem.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace zxp::tray {
namespace {

using ui::tray::testing::FakeTrayHost;
using ui::tray::testing::PrivateBus;

constexpr char16_t kPassword[] = u"Tray-test-passw0rd!";
// Generous: CI machines run these under sanitizers with two cores; a passing run takes seconds.
constexpr int kBoundMs = 45000;

class TrayProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(m_bus.start());
        m_hostBus = m_bus.connect(QStringLiteral("host"));
        m_host = std::make_unique<FakeTrayHost>(m_hostBus);
        ASSERT_TRUE(m_host->startWatcher());
        ASSERT_TRUE(m_host->startNotifications());

        // A set-up key-file, and no login box at start-up: the logins here come from this process.
        if (Zxp_FindFirstToken(&m_serial) != 0) {
            ASSERT_EQ(Zxp_CreateBlankKeyFileToken(), 0u);
            ASSERT_EQ(Zxp_FindFirstToken(&m_serial), 0u);
        }
        if (Zxp_IsTokenSetup(m_serial) != 0) {
            ASSERT_EQ(Zxp_SetUpTokenWithPasswordW(m_serial, kPassword, std::char_traits<char16_t>::length(kPassword)),
                      0u);
        }
        platform::RegistryKey settings;
        ASSERT_EQ(settings.create(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings"), win::ERROR_SUCCESS);
        ASSERT_EQ(settings.writeDword(u"NotAutoLogin", 1), win::ERROR_SUCCESS);
    }

    void TearDown() override
    {
        for (auto& process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        // Programs the tray started at login (the progress indicator among them) would outlive the
        // test and hold its output open.
        for (const qint64 group : m_groups)
            ::kill(-static_cast<pid_t>(group), SIGKILL);
        if (m_serial != 0)
            (void)Zxp_Logout(m_serial);
    }

    // `keepErrors`: the program's standard error is read by the test instead of passed on.
    QProcess& startTray(bool keepErrors = false)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(keepErrors ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
        process->setChildProcessModifier([] { ::setsid(); });
        process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/ZxpFE"), {});
        EXPECT_TRUE(process->waitForStarted(kBoundMs));
        m_groups.push_back(process->processId());
        m_processes.push_back(std::move(process));
        return *m_processes.back();
    }

    QString tip(const QString& service) { return ui::tray::testing::itemToolTip(m_hostBus, service); }

    bool tipBecomes(const QString& service, std::uint32_t id)
    {
        const QString wanted = ui::qs(trayString(id));
        return FakeTrayHost::waitFor([&] { return tip(service) == wanted; }, kBoundMs);
    }

    bool loggedIn() { return Zxp_IsTokenLoggedIn(m_serial) == 0; }

    PrivateBus m_bus;
    QDBusConnection m_hostBus{QString()};
    std::unique_ptr<FakeTrayHost> m_host;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::vector<qint64> m_groups; // each tray leads a session of its own
    std::uint32_t m_serial = 0;
};

TEST_F(TrayProgramTest, RegistersFollowsLoginsElsewhereAndEndsInOrderOnSigterm)
{
    QProcess& tray = startTray();
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !m_host->registered().isEmpty(); }, kBoundMs));
    const QString service = m_host->registered().front();
    EXPECT_TRUE(tipBecomes(service, txt::TipLoggedOut));

    // The welcome balloon reached the desktop as a notification.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !m_host->notifications().empty(); }, kBoundMs));
    EXPECT_EQ(m_host->notifications().front().summary, QStringLiteral("Zentrox+"));
    EXPECT_EQ(m_host->notifications().front().body, ui::qs(trayString(txt::Welcome)));

    // A login made by another program shows in the tray.
    ASSERT_EQ(Zxp_LoginWithPasswordW(m_serial, kPassword, std::char_traits<char16_t>::length(kPassword)), 0u);
    EXPECT_TRUE(tipBecomes(service, txt::TipLoggedIn));

    // A second start ends at once and shows no second icon.
    QProcess& second = startTray();
    EXPECT_TRUE(second.waitForFinished(kBoundMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(tray.state(), QProcess::Running);

    // A restarted desktop gets the item again.
    const auto before = m_host->registered().size();
    m_host->stopWatcher();
    ASSERT_TRUE(m_host->startWatcher());
    EXPECT_TRUE(FakeTrayHost::waitFor([&] { return m_host->registered().size() > before; }, kBoundMs));
    EXPECT_EQ(m_host->registered().size(), before + 1);

    // The session's end: logged out, program gone.
    tray.terminate();
    EXPECT_TRUE(tray.waitForFinished(kBoundMs));
    EXPECT_FALSE(loggedIn());
}

TEST_F(TrayProgramTest, WithoutANotificationAreaTheTerminalIsToldOnce)
{
    m_host->stopWatcher();
    QProcess& tray = startTray(true);
    QByteArray errors;
    const QByteArray said = "No notification area is available in this session yet";
    EXPECT_TRUE(FakeTrayHost::waitFor(
        [&] {
            errors += tray.readAllStandardError();
            return errors.contains(said);
        },
        kBoundMs))
        << errors.toStdString();
    // The icon comes once a host does; the terminal was told once, not at every retry.
    ASSERT_TRUE(m_host->startWatcher());
    EXPECT_TRUE(FakeTrayHost::waitFor([&] { return !m_host->registered().isEmpty(); }, kBoundMs));
    tray.terminate();
    EXPECT_TRUE(tray.waitForFinished(kBoundMs));
    errors += tray.readAllStandardError();
    EXPECT_EQ(errors.count(said), 1) << errors.toStdString();
}

TEST_F(TrayProgramTest, CloseThroughTheMessageBusLogsOutAndEnds)
{
    QProcess& tray = startTray();
    win::HWND window = nullptr;
    ASSERT_TRUE(FakeTrayHost::waitFor(
        [&] { return (window = win::FindWindowW(kHiddenClass, kHiddenTitle)) != nullptr; }, kBoundMs));
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !m_host->registered().isEmpty(); }, kBoundMs));
    ASSERT_EQ(Zxp_LoginWithPasswordW(m_serial, kPassword, std::char_traits<char16_t>::length(kPassword)), 0u);
    ASSERT_TRUE(tipBecomes(m_host->registered().front(), txt::TipLoggedIn));
    ASSERT_TRUE(win::PostMessageW(window, msg::Close, 0, 0));
    EXPECT_TRUE(tray.waitForFinished(kBoundMs));
    EXPECT_EQ(tray.exitStatus(), QProcess::NormalExit);
    EXPECT_FALSE(loggedIn());
}

TEST_F(TrayProgramTest, TheMenuIsReadAndActsOverTheBus)
{
    startTray();
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !m_host->registered().isEmpty(); }, kBoundMs));
    const QString service = m_host->registered().front();
    // Up and following the key-file before it logs in elsewhere.
    ASSERT_TRUE(tipBecomes(service, txt::TipLoggedOut));
    ASSERT_EQ(Zxp_LoginWithPasswordW(m_serial, kPassword, std::char_traits<char16_t>::length(kPassword)), 0u);
    ASSERT_TRUE(tipBecomes(service, txt::TipLoggedIn));

    // A host opens the menu as it is now: logged in, so Logout and no Login.
    const QString path = QString::fromLatin1(ui::tray::kMenuPath);
    ui::tray::testing::MenuNode root;
    ASSERT_TRUE(FakeTrayHost::waitFor(
        [&] {
            ui::tray::testing::callMenu(m_hostBus, service, path, QStringLiteral("AboutToShow"), {0});
            root = ui::tray::testing::menuLayout(m_hostBus, service, path).second;
            return !root.children.empty();
        },
        kBoundMs));
    const auto label = [](std::uint32_t id) { return ui::qs(trayString(id)).replace(u'&', u'_'); };
    const ui::tray::testing::MenuNode* logout = root.find(label(menutext::Logout));
    ASSERT_NE(logout, nullptr);
    EXPECT_EQ(root.find(label(menutext::Login)), nullptr);
    ASSERT_NE(root.find(label(menutext::Exit)), nullptr);

    const QDBusMessage clicked =
        ui::tray::testing::callMenu(m_hostBus, service, path, QStringLiteral("Event"),
                                    {logout->id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    ASSERT_EQ(clicked.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(tipBecomes(service, txt::TipLoggedOut));
    EXPECT_FALSE(loggedIn());
}

} // namespace
} // namespace zxp::tray

namespace zxp::tray {
namespace {

TEST(TraySessionSignalsTest, TheScreenSaverAndAShutdownReachTheTrayAtOnce)
{
    PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    QDBusConnection trayBus = bus.connect(QStringLiteral("tray"));
    QDBusConnection desktop = bus.connect(QStringLiteral("desktop"));
    ASSERT_TRUE(desktop.registerService(QStringLiteral("org.freedesktop.login1")));

    testing::FakeTrayCalls calls;
    testing::TestSeams seams;
    HiddenDialogOptions options = seams.options();
    options.bus = trayBus;
    options.systemBus = trayBus; // logind's signal comes from this bus in the test
    HiddenDialog dialog(calls, 0x1234, false, options);
    ASSERT_TRUE(dialog.Create());
    dialog.ApplyInactivitySettings(); // unmanaged default: the screen-saver method
    calls.screenSaver = true;

    auto emitSignal = [&](const char* path, const char* iface, const char* name, bool value) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(path), QString::fromLatin1(iface),
                                                         QString::fromLatin1(name));
        signal << value;
        desktop.send(signal);
    };
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", false);
    emitSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", true);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return calls.called("logout 4660"); }, kBoundMs));
    EXPECT_EQ(calls.count("logout 4660"), 1u);

    emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown", true);
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return seams.quits == 1; }, kBoundMs));
    EXPECT_TRUE(dialog.libraryClosed());
    EXPECT_EQ(calls.count("uninitialise"), 1u);
}

} // namespace
} // namespace zxp::tray
