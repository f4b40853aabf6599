// The reboot request against a fake logind on a private bus of the test's own, given to the client
// as the system bus: what CanReboot answers decides whether Reboot is called at all.
#include "enterprise/client/helpers/Reboot.h"

#include "testing/Capabilities.h"
#include "testing/PublishedInterfaces.h"
#include "ui/tray/tests/FakeTrayHost.h"

#include <gtest/gtest.h>

#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <cstdlib>

namespace zxp::enterprise {
namespace {

// org.freedesktop.login1's manager as far as the reboot uses it; it lives on a thread of its own
// so that the client's blocking calls from the test's thread are answered.
class FakeLogind : public QDBusVirtualObject
{
public:
    QString canReboot = QStringLiteral("yes");
    bool refuseReboot = false;
    std::atomic<int> canCalls{0}, rebootCalls{0};
    std::atomic<bool> interactive{false};

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (zxp::testing::refuseUnpublishedCall(message, connection))
            return true;
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager"))
            return false;
        if (message.member() == QLatin1String("CanReboot")) {
            ++canCalls;
            connection.send(message.createReply(canReboot));
            return true;
        }
        if (message.member() == QLatin1String("Reboot")) {
            ++rebootCalls;
            interactive = !message.arguments().isEmpty() && message.arguments().constFirst().toBool();
            connection.send(refuseReboot
                                ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                           QStringLiteral("Permission denied"))
                                : message.createReply());
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }
};

TEST(RebootWorkstation, AsksLogindFirst)
{
    zxp::ui::tray::testing::PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    QDBusConnection service = bus.connect(QStringLiteral("logind"));
    ASSERT_TRUE(service.isConnected());
    QThread thread;
    thread.start();
    auto* logind = new FakeLogind;
    logind->moveToThread(&thread);
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), logind));
    QDBusConnection client = bus.connect(QStringLiteral("client"));

    const struct
    {
        const char* canReboot;
        bool refuse;
        std::uint32_t result;
        int reboots;
    } cases[] = {
        {"yes", false, 1, 1}, {"challenge", false, 1, 1}, {"challenge", true, 0, 1}, // polkit said no
        {"no", false, 0, 0},  {"na", false, 0, 0},
    };
    for (const auto& c : cases) {
        logind->canReboot = QString::fromLatin1(c.canReboot);
        logind->refuseReboot = c.refuse;
        logind->rebootCalls = 0;
        EXPECT_EQ(RebootWorkstation(client), c.result) << c.canReboot;
        EXPECT_EQ(logind->rebootCalls, c.reboots) << c.canReboot;
        if (c.reboots != 0) {
            EXPECT_TRUE(logind->interactive) << c.canReboot;
        }
    }

    // The system bus is whatever DBUS_SYSTEM_BUS_ADDRESS names.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8().constData(), 1);
    logind->canReboot = QStringLiteral("yes");
    logind->rebootCalls = 0;
    EXPECT_EQ(RebootWorkstation(), 1u);
    EXPECT_EQ(logind->rebootCalls, 1);

    service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    thread.quit();
    thread.wait();
    delete logind;
    // Nobody answers: no reboot.
    EXPECT_EQ(RebootWorkstation(client), 0u);
}

} // namespace
} // namespace zxp::enterprise
