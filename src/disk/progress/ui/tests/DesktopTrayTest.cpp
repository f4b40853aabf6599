/*
 * Runs the indicator and its tray against a private session bus, where FakeTrayHost plays the
 * desktop's watcher and notification service. Tray events pass through the fixture, which records
 * them and hands them on to the message window, as the program does. One test follows a
 * notification click back to the hidden dialog, the other compares the pictures sent with the
 * balloons. Bus traffic is asynchronous, so results are awaited with waitFor before they are
 * checked.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "disk/progress/ui/DesktopTray.h"
#include "disk/progress/ui/MessageWindow.h"
#include "disk/progress/ui/tests/FakeEpicHost.h"
#include "testing/Capabilities.h"
#include "ui/SystemLook.h"
#include "ui/UiConstants.h"
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::epic {
namespace {

using ui::tray::testing::FakeTrayHost;
using ui::tray::testing::PrivateBus;

// The picture as the notification service gets it.
QImage served(const QIcon& icon)
{
    // One size and one pixel format make the image comparison depend on the picture alone and not
    // on how it was stored.
    return icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_RGBA8888);
}

// The indicator with its real tray on a private session bus whose desktop side the test plays.
class DesktopTray : public ::testing::Test
{
protected:
    // The desktop side starts first, so the watcher and the notification service are already on
    // the bus when the tray connects. The event handler is also set before makeDesktopTray
    // receives m_events.
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(m_bus.start());
        m_desktop = std::make_unique<FakeTrayHost>(m_bus.connect(QStringLiteral("desktop")));
        ASSERT_TRUE(m_desktop->startWatcher());
        ASSERT_TRUE(m_desktop->startNotifications());
        m_events.tray = [this](TrayEvent e) {
            m_seen.push_back(e);
            if (m_window)
                m_window->trayNotify(e);
        };
        m_tray = makeDesktopTray(m_events, m_bus.connect(QStringLiteral("epic")));
        // From here on the fake host's tray() returns this tray and its scripted one stays unused.
        m_host.desktopTray = m_tray.get();
    }
    // The window goes before the tray it uses. Ending both here also means that an event sent
    // during their destruction still finds m_seen alive, which as the last member would otherwise
    // be destroyed first.
    void TearDown() override
    {
        m_window.reset();
        m_tray.reset();
    }

    PrivateBus m_bus;
    std::unique_ptr<FakeTrayHost> m_desktop;
    LibraryHostEvents m_events;
    std::unique_ptr<TrayPort> m_tray;
    testing::FakeEpicHost m_host;
    PowerFields m_power;
    std::unique_ptr<MessageWindow> m_window;
    std::vector<TrayEvent> m_seen;
};

TEST_F(DesktopTray, AClickOnTheNotificationBringsUpTheHiddenDialog)
{
    m_host.disks[0] = {1, 4, StateEncrypting, 0};
    ASSERT_TRUE(startProgressIndicator(m_host, m_power, u"/quiet", m_window));
    ASSERT_TRUE(
        FakeTrayHost::waitFor([&] { return m_window->dialog() != nullptr && m_desktop->notifications().size() == 1; }));
    const CCryptProgressDlg* dialog = m_window->dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isVisible()) << "quiet: the dialog waits for a click";

    const auto& first = m_desktop->notifications()[0];
    EXPECT_EQ(first.summary, QStringLiteral("Disk Encryption Process Underway"));
    // "default" is the action key that the desktop notification standard reserves for a click on
    // the notification itself.
    m_desktop->invokeAction(first.id, QStringLiteral("default"));
    ASSERT_TRUE(FakeTrayHost::waitFor([&] {
        const CCryptProgressDlg* shown = m_window->dialog();
        return shown != nullptr && shown->isVisible();
    }));
    // The click must arrive exactly once and as a balloon click, not as a click on the icon.
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0], TrayEvent::BalloonClicked);
}

TEST_F(DesktopTray, EachBalloonCarriesItsSign)
{
    const struct
    {
        // A balloon without an icon of its own is expected to carry the warning sign, the same as
        // Icon::Warning.
        Balloon::Icon icon;
        std::uint32_t sign;
    } cases[] = {
        {Balloon::Icon::None, ui::IDI_WARNING},
        {Balloon::Icon::Information, ui::IDI_INFORMATION},
        {Balloon::Icon::Warning, ui::IDI_WARNING},
    };
    // If both signs looked alike, the comparisons below would pass with the wrong one.
    ASSERT_NE(served(ui::systemIcon(ui::IDI_WARNING)), served(ui::systemIcon(ui::IDI_INFORMATION)));
    for (const auto& c : cases)
        m_tray->balloon({u"Power State Change", u"text", c.icon, 30000});
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_desktop->notifications().size() == std::size(cases); }));
    // Notifications are matched to the cases by position, so this also relies on their arriving in
    // the order sent.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QImage image = m_desktop->notifications()[i].image;
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_EQ(image, served(ui::systemIcon(cases[i].sign))) << i;
    }
}

} // namespace
} // namespace zxp::epic
