/*
 * Runs the tray icon against a private D-Bus and a fake tray host, so no desktop is needed. The
 * icon talks over one connection and the host over another, both served by this process, and the
 * tests wait by polling a condition through waitFor. What the host sends comes back as a
 * notification to the owner window, whose answer decides whether the icon goes on to issue a
 * command or open its menu. Other tests call the icon's message and timer handlers directly, and
 * the last two need neither bus nor host.
 */
#include "enterprise/dialogs/TrayIconWindow.h"
#include "enterprise/dialogs/EsResources.h"
#include "testing/Capabilities.h"
#include "ui/Dialog.h"
#include "ui/tray/DBusMenu.h"
#include "ui/tray/StatusNotifierItem.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zxp::enterprise::dialogs {
namespace {

using ui::tray::testing::FakeTrayHost;
using ui::tray::testing::itemToolTip;
using ui::tray::testing::menuLayout;
using ui::tray::testing::PrivateBus;

// The client's main window as the icon sees it: it records what reaches it and answers the
// forwarded mouse messages as told.
class Owner : public ui::Dialog
{
public:
    Owner() : ui::Dialog(kTemplate) {}

    // What a tray notification returns: 1 claims it for the owner, 0 leaves it to the icon.
    ui::LRESULT answer = 0;
    std::vector<std::pair<ui::WPARAM, ui::LPARAM>> notifications;
    std::vector<int> commands;

    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override
    {
        // Only the tray message is caught; everything else must still reach the base class for the
        // dialog to work.
        if (message == kTrayNotifyMessage) {
            notifications.emplace_back(wParam, lParam);
            return answer;
        }
        return ui::Dialog::OnMessage(message, wParam, lParam);
    }
    // Records the command without passing it on, so nothing is carried out.
    void OnCommand(int id, ui::Notification) override { commands.push_back(id); }

private:
    static constexpr ui::DialogTemplate kTemplate{.id = 102, .caption = u"Zentrox+ Enterprise Deployment Client"};
};

// Called asynchronously because the icon that has to answer lives in this same process: a blocking
// call would keep it from handling the request. The call itself gives up after 5000 ms.
QDBusMessage callItem(QDBusConnection& bus, const QString& service, const QString& interface, const QString& member,
                      const QVariantList& args)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, QString::fromLatin1(ui::tray::kItemPath), interface, member);
    call.setArguments(args);
    QDBusPendingCall pending = bus.asyncCall(call, 5000);
    FakeTrayHost::waitFor([&] { return pending.isFinished(); });
    return pending.reply();
}

class TrayIconWindowTest : public ::testing::Test
{
protected:
    // The bus has to run before either connection is made, and the host needs its own connection.
    // A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
        ASSERT_TRUE(m_bus.start());
        m_clientBus = m_bus.connect(QStringLiteral("client"));
        m_hostBus = m_bus.connect(QStringLiteral("host"));
        ASSERT_TRUE(m_clientBus.isConnected());
        m_host = std::make_unique<FakeTrayHost>(m_hostBus);
    }

    // The client's call at start-up: its title as tip, itself as owner, icon and menu 128.
    bool create(CZTR_TrayIcon& icon, const QString& tip)
    {
        return icon.CreateNotifyIcon(tip, &m_owner, kTrayIconId, kTrayMenuId, kCmdEnterpriseSync);
    }

    // Members are destroyed in reverse order, so the owner and the host go before the connections
    // and the bus goes last. The icons are locals of the test bodies and are gone before any of
    // these.
    PrivateBus m_bus;
    // QDBusConnection has no default constructor, so both start as placeholders until SetUp
    // assigns the real ones.
    QDBusConnection m_clientBus{QString()};
    QDBusConnection m_hostBus{QString()};
    std::unique_ptr<FakeTrayHost> m_host;
    Owner m_owner;
};

TEST_F(TrayIconWindowTest, RegistersWithItsTipAndMenuAndForwardsActivation)
{
    ASSERT_TRUE(m_host->startWatcher());
    CZTR_TrayIcon icon(m_clientBus);
    int created = 0;
    icon.onTaskbarCreated = [&] { ++created; };
    // The result is not checked, since the registration finishes over the bus later; the wait
    // below decides.
    create(icon, QString(70, u'a'));
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.shown(); }, 30000));
    EXPECT_FALSE(icon.pendingShow());
    EXPECT_EQ(created, 1);
    ASSERT_EQ(m_host->registered().size(), 1);
    // The name under which the icon registered; all calls from the host's side go to it.
    const QString service = m_host->registered().at(0);

    // 63 characters at creation, 127 afterwards; the stored tip stays.
    EXPECT_EQ(itemToolTip(m_hostBus, service), QString(63, u'a'));
    icon.SetNotifyTip(QString(200, u'b'));
    EXPECT_EQ(itemToolTip(m_hostBus, service), QString(127, u'b'));
    EXPECT_EQ(icon.storedTip(), QString(63, u'a'));

    // The menu a host draws: "Enterprise Sync" first (the default), a separator, "&Show Window".
    auto [revision, root] = menuLayout(m_hostBus, service, QString::fromLatin1(ui::tray::kMenuPath));
    ASSERT_NE(revision, 0u);
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[0].label(), QStringLiteral("Enterprise Sync"));
    EXPECT_TRUE(root.children[1].separator());
    // The menu protocol marks the shortcut letter with an underscore where Qt uses an ampersand.
    EXPECT_EQ(root.children[2].label(), QStringLiteral("_Show Window"));
    ASSERT_NE(icon.menu(), nullptr);
    ASSERT_NE(icon.menu()->defaultAction(), nullptr);
    EXPECT_EQ(icon.menu()->defaultAction()->text(), QStringLiteral("Enterprise Sync"));

    // An activation is the double click: the owner that handles it gets no command ...
    const QString item = QString::fromLatin1(ui::tray::kItemInterface);
    m_owner.answer = 1;
    callItem(m_hostBus, service, item, QStringLiteral("Activate"), {10, 20});
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_owner.notifications.size() == 1; }, 30000));
    // The notification carries the menu's id in wParam and the mouse message in lParam.
    EXPECT_EQ(m_owner.notifications[0], std::make_pair(ui::WPARAM{kTrayMenuId}, kWmLButtonDblClk));
    EXPECT_TRUE(m_owner.commands.empty());
    // ... one that leaves it gets the default item's command.
    m_owner.answer = 0;
    // The owner is notified first this time too; only its answer of 0 lets the command follow.
    callItem(m_hostBus, service, item, QStringLiteral("Activate"), {10, 20});
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_owner.commands.size() == 1; }, 30000));
    EXPECT_EQ(m_owner.commands[0], kCmdEnterpriseSync);

    // A menu item clicked in the host's menu reaches the owner as its command.
    ui::tray::testing::callMenu(
        m_hostBus, service, QString::fromLatin1(ui::tray::kMenuPath), QStringLiteral("Event"),
        {root.children[2].id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    // The default item's command is already in the list, so the clicked one is the second.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return m_owner.commands.size() == 2; }, 30000));
    EXPECT_EQ(m_owner.commands[1], kCmdShowWindow);
}

TEST_F(TrayIconWindowTest, APendingIconAppearsWithTheWatcherAndComesBackAfterARestart)
{
    CZTR_TrayIcon icon(m_clientBus);
    int created = 0;
    icon.onTaskbarCreated = [&] { ++created; };
    // No tray host yet (and no XEmbed tray without a display): the icon waits.
    EXPECT_FALSE(create(icon, QStringLiteral("Zentrox+ Enterprise Deployment Client")));
    EXPECT_FALSE(icon.shown());
    EXPECT_TRUE(icon.pendingShow());

    // The wait may last 30 seconds on a slow machine, but the icon has to appear within 2 seconds
    // of the watcher's start, which this clock measures.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(m_host->startWatcher());
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.shown(); }, 30000));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(icon.pendingShow());
    EXPECT_EQ(created, 1);

    // A restarted host counts as the icon lost, whatever the icon knew: it is added again.
    m_host->stopWatcher();
    // Losing the host puts the icon back into the waiting state instead of dropping it.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return !icon.shown(); }, 30000));
    EXPECT_TRUE(icon.pendingShow());
    ASSERT_TRUE(m_host->startWatcher());
    // The host keeps its earlier registrations in the list, so a size of 2 means that the icon
    // registered a second time.
    ASSERT_TRUE(FakeTrayHost::waitFor([&] { return icon.shown() && m_host->registered().size() == 2; }, 30000));
    EXPECT_FALSE(icon.pendingShow());
    EXPECT_EQ(created, 2);
    EXPECT_EQ(itemToolTip(m_hostBus, m_host->registered().at(1)),
              QStringLiteral("Zentrox+ Enterprise Deployment Client"));

    // Removed, it stays away even when a host comes again.
    EXPECT_TRUE(icon.DeleteNotifyIcon());
    EXPECT_FALSE(icon.shown());
    EXPECT_FALSE(icon.pendingShow());
    m_host->stopWatcher();
    ASSERT_TRUE(m_host->startWatcher());
    // The condition is never true, so this simply lets 300 ms of events pass, enough time for an
    // unwanted registration to show up in the checks below.
    FakeTrayHost::waitFor([] { return false; }, 300);
    EXPECT_EQ(m_host->registered().size(), 2);
    EXPECT_FALSE(icon.shown());
}

TEST_F(TrayIconWindowTest, NotificationsThatAreNotTheIconsOrHaveNoOwnerDoNothing)
{
    CZTR_TrayIcon icon(m_clientBus);
    create(icon, QStringLiteral("tip"));
    // 7 is not this icon's id: the result is 0 and the owner is not even asked.
    EXPECT_EQ(icon.HandleNotifyMessage(7, kWmLButtonDblClk), 0);
    EXPECT_TRUE(m_owner.notifications.empty());

    // The owner answering 1 ends it; otherwise a right click opens the menu.
    m_owner.answer = 1;
    // The owner's answer is returned as it is, and the menu stays closed.
    EXPECT_EQ(icon.HandleNotifyMessage(kTrayMenuId, kWmContextMenu), 1);
    EXPECT_FALSE(icon.menu()->isVisible());
    m_owner.answer = 0;
    // The owner is asked first and declines; then the icon opens the menu and reports the message
    // as handled.
    EXPECT_EQ(icon.HandleNotifyMessage(kTrayMenuId, kWmRButtonUp), 1);
    EXPECT_TRUE(icon.menu()->isVisible());
    icon.menu()->hide();
    // Handled as well, but without a command: only a double click stands for the default item.
    EXPECT_EQ(icon.HandleNotifyMessage(kTrayMenuId, kWmMButtonUp), 1);
    EXPECT_TRUE(m_owner.commands.empty());

    // Notification id 0 (no menu): a right click is handled without a menu, a double click not at all.
    CZTR_TrayIcon plain(m_clientBus);
    // The menu id and the default command are left out, so this icon answers to id 0.
    plain.CreateNotifyIcon(QStringLiteral("tip"), &m_owner, kTrayIconId);
    EXPECT_EQ(plain.menu(), nullptr);
    EXPECT_EQ(plain.HandleNotifyMessage(0, kWmContextMenu), 1);
    EXPECT_EQ(plain.HandleNotifyMessage(0, kWmLButtonDblClk), 0);

    CZTR_TrayIcon orphan(m_clientBus);
    orphan.CreateNotifyIcon(QStringLiteral("tip"), nullptr, kTrayIconId, kTrayMenuId, kCmdEnterpriseSync);
    // The menu and the default command exist, but there is no window to send them to, so the
    // message counts as unhandled.
    EXPECT_EQ(orphan.HandleNotifyMessage(kTrayMenuId, kWmLButtonDblClk), 0);
}

TEST_F(TrayIconWindowTest, CyclesThroughItsIconsWithTheirTips)
{
    CZTR_TrayIcon icon(m_clientBus);
    create(icon, QStringLiteral("stored tip"));
    const QIcon first = icon.icon();
    ASSERT_FALSE(first.isNull());

    // An empty list changes nothing.
    icon.OnTimer(kCycleTimerId);
    EXPECT_EQ(icon.tip(), QStringLiteral("stored tip"));

    const std::uint32_t ids[] = {kTrayIconId, kTrayIconId, kTrayIconId};
    // The empty second tip makes that entry use the tip stored at creation.
    const QStringList tips = {QStringLiteral("one"), QString(), QStringLiteral("three")};
    ASSERT_TRUE(icon.LoadCycleIcons(ids, &tips));
    ASSERT_EQ(icon.cycleEntries().size(), 3u);
    // The steps below call OnTimer directly, so the test does not wait for the 500 ms interval.
    icon.BeginIconCycle(kCycleTimerId, 500);
    EXPECT_TRUE(icon.cycling());
    std::vector<std::pair<QString, qint64>> shown;
    // Four steps over three entries show 0, 1, 2 and then 0 again, which covers the wrap-around.
    for (int i = 0; i < 4; ++i) {
        icon.OnTimer(kCycleTimerId);
        shown.emplace_back(icon.tip(), icon.icon().cacheKey());
    }
    const auto& e = icon.cycleEntries();
    EXPECT_EQ(shown, (std::vector<std::pair<QString, qint64>>{{QStringLiteral("one"), e[0].icon.cacheKey()},
                                                              {QStringLiteral("stored tip"), e[1].icon.cacheKey()},
                                                              {QStringLiteral("three"), e[2].icon.cacheKey()},
                                                              {QStringLiteral("one"), e[0].icon.cacheKey()}}));
    // Other timers do not step it.
    icon.OnTimer(kCycleTimerId + 1);
    // The index names the entry to be shown next: after four steps over three entries it is 4 mod
    // 3 = 1. A foreign timer id must leave it there.
    EXPECT_EQ(icon.cycleIndex(), 1);

    icon.EndIconCycle();
    EXPECT_FALSE(icon.cycling());
    // The tip on show before this was "one"; ending the cycle brings the stored one back.
    EXPECT_EQ(icon.tip(), QStringLiteral("stored tip"));

    // A missing icon stops the list at that entry.
    const std::uint32_t broken[] = {kTrayIconId, 60000, kTrayIconId};
    // The failed load has already replaced the earlier three entries and keeps the one read before
    // the gap. No tips are passed, so that entry gets the stored tip.
    EXPECT_FALSE(icon.LoadCycleIcons(broken));
    EXPECT_EQ(icon.cycleEntries().size(), 1u);
    EXPECT_EQ(icon.cycleEntries()[0].tip, QStringLiteral("stored tip"));
}

TEST(TrayNotifyAreaTest, FallsBackToABoxAtTheBottomRightOfTheAvailableArea)
{
    QRect r;
    ASSERT_TRUE(CZTR_TrayIcon::GetTaskbarNotifyAreaRect(r));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The box is 150 by 30. For an available area of 800 by 600 at the origin it starts at (650,
    // 570). Adding the area's own x and y keeps it right when a panel takes up the left or top
    // edge.
    EXPECT_EQ(r, QRect(area.x() + area.width() - 150, area.y() + area.height() - 30, 150, 30));
    // A rectangle given by the caller is returned unchanged, and the fallback is not used.
    ASSERT_TRUE(CZTR_TrayIcon::GetTaskbarNotifyAreaRect(r, QRect(500, 700, 22, 22)));
    EXPECT_EQ(r, QRect(500, 700, 22, 22));
}

TEST(TrayHiddenWindowTest, AWindowHiddenToTheTrayComesBackAsItWas)
{
    // Hiding a window needs no tray host, so an unconnected bus will do.
    CZTR_TrayIcon icon{QDBusConnection(QString())};
    ui::Dialog window(ui::DialogTemplate{.id = 102, .caption = u"Zentrox+"});
    window.show();
    // Saved before the window is hidden, because reparenting changes the flags that must come back
    // below.
    const Qt::WindowFlags flags = window.windowFlags();
    ASSERT_TRUE(icon.ParentToHiddenWindow(&window));
    EXPECT_NE(window.parentWidget(), nullptr);
    EXPECT_EQ(window.windowType(), Qt::Tool);
    window.hide();
    // Has to undo all three changes: the parent, the window flags and the hidden state. In Qt a
    // change of parent also hides a widget, so restoring includes showing it again.
    icon.RestoreWindowFromTray(&window);
    EXPECT_EQ(window.parentWidget(), nullptr);
    EXPECT_EQ(window.windowFlags(), flags);
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace zxp::enterprise::dialogs
