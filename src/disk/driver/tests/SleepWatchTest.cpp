// The host's sleep watch against a fake logind on a private bus of the test's own, given to the
// watch as the system bus: the delay inhibitor it holds while awake, the stop before it lets go, the
// stop code it tells sleep from hibernation by, and the new inhibitor after the resume.
#include "disk/driver/host/SleepWatch.h"

#include <poll.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "devices/devicelink/testing/ServiceProcess.h"
#include "testing/Capabilities.h"
#include "testing/PublishedInterfaces.h"
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::fde {
namespace {

using devicelink::testing::eventually;

// org.freedesktop.login1's manager as far as the watch uses it. Each inhibitor is the write end of a
// pipe whose read end the fake keeps: it reads end-of-file once the watch has let go.
class FakeLogind : public QDBusVirtualObject
{
public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    std::atomic<int> inhibits{0};
    QString canSuspend = QStringLiteral("yes");
    QString canHibernate = QStringLiteral("yes");
    std::mutex lock;
    std::vector<int> readEnds;
    QString mode;

    // Whether the last inhibitor given out is still held.
    bool held()
    {
        std::lock_guard guard(lock);
        if (readEnds.empty())
            return false;
        pollfd p{readEnds.back(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (zxp::testing::refuseUnpublishedCall(message, connection))
            return true;
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager"))
            return false;
        if (message.member() == QLatin1String("Inhibit") && message.arguments().size() == 4) {
            int ends[2];
            if (::pipe(ends) != 0)
                return false;
            {
                std::lock_guard guard(lock);
                readEnds.push_back(ends[0]);
                mode = message.arguments().at(3).toString();
            }
            connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
            ::close(ends[1]);
            ++inhibits;
            return true;
        }
        if (message.member() == QLatin1String("CanSuspend")) {
            connection.send(message.createReply(canSuspend));
            return true;
        }
        if (message.member() == QLatin1String("CanHibernate")) {
            connection.send(message.createReply(canHibernate));
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

// The fake logind served on a private bus of the test's own, from a thread of its own.
class LogindOnPrivateBus
{
public:
    bool start()
    {
        if (!m_bus.start())
            return false;
        service = m_bus.connect(QStringLiteral("logind"));
        if (!service.isConnected())
            return false;
        m_thread.start();
        logind = new FakeLogind;
        logind->moveToThread(&m_thread);
        return service.registerService(QStringLiteral("org.freedesktop.login1")) &&
               service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), logind);
    }
    ~LogindOnPrivateBus()
    {
        if (logind != nullptr)
            service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        m_thread.quit();
        m_thread.wait();
        delete logind;
    }
    QString address() const { return m_bus.address(); }
    // Announces the machine going to sleep (true) or back (false).
    bool announce(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        return service.send(signal);
    }

    QDBusConnection service{QString()};
    FakeLogind* logind = nullptr;

private:
    zxp::ui::tray::testing::PrivateBus m_bus;
    QThread m_thread;
};

TEST(SleepWatch, StopsEveryConversionBeforeLettingTheMachineSleep)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    LogindOnPrivateBus bus;
    ASSERT_TRUE(bus.start());
    FakeLogind* logind = bus.logind;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);

    std::mutex lock;
    std::vector<std::uint32_t> stops;
    std::vector<bool> heldAtStop;
    auto watch = SleepWatch::start([&](std::uint32_t code) {
        std::lock_guard guard(lock);
        stops.push_back(code);
        heldAtStop.push_back(logind->held());
    });
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->connected());
    ASSERT_TRUE(eventually([&] { return watch->inhibiting() && logind->held(); }));
    EXPECT_EQ(logind->inhibits.load(), 1);
    EXPECT_EQ(logind->mode, QStringLiteral("delay"));

    const auto announce = [&](bool start) { ASSERT_TRUE(bus.announce(start)); };
    const auto stopCount = [&] {
        std::lock_guard guard(lock);
        return stops.size();
    };
    const struct
    {
        const char* what;
        const char* canSuspend;
        std::uint32_t code;
    } cases[] = {
        {"a machine that can suspend sleeps", "yes", 2},
        {"a machine that cannot suspend hibernates", "na", 3},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        logind->canSuspend = QString::fromLatin1(cases[i].canSuspend);
        announce(true);
        ASSERT_TRUE(eventually([&] { return stopCount() == i + 1 && !logind->held(); }));
        EXPECT_FALSE(watch->inhibiting());
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(stops[i], cases[i].code);
            EXPECT_TRUE(heldAtStop[i]) << "the inhibitor was let go before the conversions stopped";
        }
        // Back from sleep: a new inhibitor for the next one.
        announce(false);
        ASSERT_TRUE(eventually([&] { return logind->inhibits.load() == static_cast<int>(i) + 2 && logind->held(); }));
        EXPECT_TRUE(eventually([&] { return watch->inhibiting(); }));
    }

    watch.reset();
    EXPECT_FALSE(logind->held()) << "the host lets go of its inhibitor when it ends";
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Without a bus to reach, the watch stays idle and the host runs on.
TEST(SleepWatch, WithoutASystemBusTheWatchIsIdle)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zxpfde-test-bus", 1);
    auto watch = SleepWatch::start([](std::uint32_t) {});
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->connected());
    EXPECT_FALSE(watch->inhibiting());
    watch.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The boot's host starts before the system has a bus; once the system is up and the host is asked to
// try again, it holds its inhibitor and stops the conversions before a sleep.
TEST(SleepWatch, ABusThatComesUpLaterIsWatchedOnceAskedAgain)
{
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zxpfde-test-bus", 1);
    std::atomic<int> stops{0};
    auto watch = SleepWatch::start([&](std::uint32_t) { ++stops; });
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->connected());

    LogindOnPrivateBus bus;
    ASSERT_TRUE(bus.start());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
    watch->retry();
    ASSERT_TRUE(eventually([&] { return watch->inhibiting() && bus.logind->held(); }));
    EXPECT_TRUE(watch->connected());
    ASSERT_TRUE(bus.announce(true));
    EXPECT_TRUE(eventually([&] { return stops.load() == 1 && !bus.logind->held(); }));
    watch.reset();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
} // namespace zxp::fde
