// The task-bar progress as a dock sees it: the launcher-entry signals on a session bus of the
// test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QVariantMap>

#include <vector>

#include "disk/progress/ui/LauncherEntry.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::epic {

// Keeps each Update signal in order of arrival. QDBusConnection delivers a signal only to a slot
// of a QObject, which is why this needs Q_OBJECT and the moc include at the end of the file.
class LauncherListener : public QObject
{
    Q_OBJECT
public:
    std::vector<QDBusMessage> updates;
public slots:
    void update(const QDBusMessage& message) { updates.push_back(message); }
};

namespace {

TEST(LauncherEntry, DocksSeeTheProgressOnlyWhenItChanges)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    QDBusConnection dock = bus.connect(QStringLiteral("dock"));
    LauncherListener listener;
    // The empty service name matches a signal from any sender, so the dock need not know the bus
    // name of the entry's own connection.
    ASSERT_TRUE(dock.connect(QString(), QString::fromLatin1(kLauncherEntryPath),
                             QString::fromLatin1(kLauncherEntryInterface), QStringLiteral("Update"), &listener,
                             SLOT(update(QDBusMessage))));
    LauncherEntry entry(bus.connect(QStringLiteral("epic")), QStringLiteral("application://zxpepic.desktop"));

    // The rows run in order on one entry, so `sent` depends on the row before. 40 again, and
    // Paused at 40, would look the same to the dock and send nothing, while 41 is sent. 250 is cut
    // to a progress of 1.0, and None sends a hidden bar at 0 whatever the percent, even as the
    // very first call.
    const struct
    {
        TaskbarState state;
        std::uint32_t percent;
        bool sent;
        bool visible;
        double progress;
    } steps[] = {
        {TaskbarState::None, 0, true, false, 0},      {TaskbarState::Normal, 40, true, true, 0.4},
        {TaskbarState::Normal, 40, false, true, 0.4}, {TaskbarState::Paused, 40, false, true, 0.4},
        {TaskbarState::Normal, 41, true, true, 0.41}, {TaskbarState::Normal, 250, true, true, 1.0},
        {TaskbarState::None, 100, true, false, 0},
    };
    std::size_t expected = 0;
    for (const auto& s : steps) {
        entry.show(s.state, s.percent);
        expected += s.sent ? 1 : 0;
        QElapsedTimer clock;
        clock.start();
        // Signals arrive through the event loop, so it is run until the expected count is there,
        // for 5 seconds at most. After a step that sends nothing the count already fits and the
        // loop is skipped; a surplus signal from such a step shows up in a later one, as a wrong
        // count or wrong values.
        while (listener.updates.size() < expected && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(listener.updates.size(), expected) << s.percent;
        if (!s.sent)
            continue;
        const QList<QVariant> args = listener.updates.back().arguments();
        ASSERT_EQ(args.size(), 2);
        EXPECT_EQ(args[0].toString(), QStringLiteral("application://zxpepic.desktop"));
        // Inside the message the map is still a marshalled QDBusArgument, so it has to be unpacked
        // with qdbus_cast; QVariant::toMap() would give an empty map.
        const QVariantMap p = qdbus_cast<QVariantMap>(args[1]);
        EXPECT_EQ(p.value(QStringLiteral("progress-visible")).toBool(), s.visible) << s.percent;
        EXPECT_DOUBLE_EQ(p.value(QStringLiteral("progress")).toDouble(), s.progress) << s.percent;
        EXPECT_FALSE(p.value(QStringLiteral("urgent")).toBool()) << "a pause asks for no attention";
    }
}

// An entry without a bus sends nothing anywhere, not even on the session bus the environment names
// (where the dock here listens); the dock still sees an entry that has a bus.
TEST(LauncherEntry, NoSessionBusShowsNothing)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ui::tray::testing::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    // Qt connects its shared session bus once, on first use, so the address has to be set before
    // sessionBus() is called below, or the ping would go to another bus.
    const zxp::testing::ScopedVariable session("DBUS_SESSION_BUS_ADDRESS", bus.address().toStdString());
    QDBusConnection dock = bus.connect(QStringLiteral("dock"));
    LauncherListener listener;
    ASSERT_TRUE(dock.connect(QString(), QString::fromLatin1(kLauncherEntryPath),
                             QString::fromLatin1(kLauncherEntryInterface), QStringLiteral("Update"), &listener,
                             SLOT(update(QDBusMessage))));

    // A connection looked up by a name that was never registered is simply a disconnected one,
    // which gives the entry its missing bus.
    const QDBusConnection none(QStringLiteral("none"));
    ASSERT_FALSE(none.isConnected());
    LauncherEntry entry(none, QStringLiteral("application://zxpepic.desktop"));
    entry.show(TaskbarState::Normal, 50); // must neither fail nor wait
    entry.show(TaskbarState::Paused, 60);
    entry.show(TaskbarState::None, 100);
    // Whatever went out on the session bus reached the daemon before this answer, and the dock before
    // the marker sent after it.
    const QDBusMessage ping = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    ASSERT_EQ(ping.type(), QDBusMessage::ReplyMessage) << ping.errorMessage().toStdString();
    // The marker shows that the dock does receive signals. Without it, an empty list could just as
    // well mean a listener that hears nothing.
    LauncherEntry marker(bus.connect(QStringLiteral("marker")), QStringLiteral("application://marker.desktop"));
    marker.show(TaskbarState::Normal, 10);
    QElapsedTimer clock;
    clock.start();
    while (listener.updates.empty() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The wait above stops at the first signal. These ten further rounds let a late one in, so
    // that a signal from the entry without a bus would make the count 2.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(listener.updates.size(), 1u) << "only the marker reached the dock";
    EXPECT_EQ(listener.updates[0].arguments().value(0).toString(), QStringLiteral("application://marker.desktop"));
}

} // namespace
} // namespace zxp::epic

#include "LauncherEntryTest.moc"
