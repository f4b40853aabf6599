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
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::epic {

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
    ui::tray::testing::PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "dbus-daemon could not be started";
    QDBusConnection dock = bus.connect(QStringLiteral("dock"));
    LauncherListener listener;
    ASSERT_TRUE(dock.connect(QString(), QString::fromLatin1(kLauncherEntryPath),
                             QString::fromLatin1(kLauncherEntryInterface), QStringLiteral("Update"), &listener,
                             SLOT(update(QDBusMessage))));
    LauncherEntry entry(bus.connect(QStringLiteral("epic")), QStringLiteral("application://zxpepic.desktop"));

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
        while (listener.updates.size() < expected && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_EQ(listener.updates.size(), expected) << s.percent;
        if (!s.sent)
            continue;
        const QList<QVariant> args = listener.updates.back().arguments();
        ASSERT_EQ(args.size(), 2);
        EXPECT_EQ(args[0].toString(), QStringLiteral("application://zxpepic.desktop"));
        const QVariantMap p = qdbus_cast<QVariantMap>(args[1]);
        EXPECT_EQ(p.value(QStringLiteral("progress-visible")).toBool(), s.visible) << s.percent;
        EXPECT_DOUBLE_EQ(p.value(QStringLiteral("progress")).toDouble(), s.progress) << s.percent;
        EXPECT_FALSE(p.value(QStringLiteral("urgent")).toBool()) << "a pause asks for no attention";
    }
}

TEST(LauncherEntry, NoSessionBusShowsNothing)
{
    LauncherEntry entry(QDBusConnection(QStringLiteral("none")), QStringLiteral("application://zxpepic.desktop"));
    entry.show(TaskbarState::Normal, 50); // must neither fail nor wait
    SUCCEED();
}

} // namespace
} // namespace zxp::epic

#include "LauncherEntryTest.moc"
