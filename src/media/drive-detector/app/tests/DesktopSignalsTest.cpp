// The desktop's word that drives changed: udisks' signals on a bus standing for the system bus,
// the drive-letter table's folder, and logind's shutdown notice. Each burst leads to one look.
#include "media/drive-detector/app/DesktopSignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>

#include <fstream>

#include "platform/volume/VolumeMap.h"
#include "testing/Capabilities.h"
#include "testing/TestEnvironment.h"
#include "ui/tray/tests/FakeTrayHost.h"

namespace zxp::rdd {
namespace {

using ui::tray::testing::PrivateBus;

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(DesktopSignals, UdisksSignalsAndTheLetterTableEachLeadToOneLookAndShutdownIsReported)
{
    zxp::testing::ScopedTestEnvironment env;
    PrivateBus bus;
    ZXP_REQUIRE(zxp::testing::Capability::BusDaemon);
    ASSERT_TRUE(bus.start());
    QDBusConnection system = bus.connect(QStringLiteral("system"));
    QDBusConnection udisks = bus.connect(QStringLiteral("udisks"));
    QDBusConnection logind = bus.connect(QStringLiteral("logind"));
    ASSERT_TRUE(udisks.registerService(QStringLiteral("org.freedesktop.UDisks2")));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    std::filesystem::create_directories(platform::volumeMapPath().parent_path());

    DesktopSignals watch(system);
    int looks = 0, shutdowns = 0;
    watch.onDrivesChanged = [&] { ++looks; };
    watch.onShutdown = [&] { ++shutdowns; };
    pump(200);

    // A medium arrives: udisks publishes its objects and then its mount point, in one burst.
    QDBusMessage added = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/UDisks2"),
                                                    QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                    QStringLiteral("InterfacesAdded"));
    // As udisks sends it: the object and each of its interfaces with their properties, (o, a{sa{sv}}).
    QDBusArgument interfaces;
    interfaces.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QVariantMap>());
    interfaces.beginMapEntry();
    interfaces << QStringLiteral("org.freedesktop.UDisks2.Block")
               << QVariantMap{{QStringLiteral("IdUsage"), QStringLiteral("filesystem")}};
    interfaces.endMapEntry();
    interfaces.endMap();
    added << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdb1")))
          << QVariant::fromValue(interfaces);
    ASSERT_EQ(interfaces.currentSignature(), QStringLiteral("a{sa{sv}}"));
    QDBusMessage mounted = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/UDisks2/block_devices/sdb1"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("PropertiesChanged"));
    mounted << QStringLiteral("org.freedesktop.UDisks2.Filesystem") << QVariantMap{} << QStringList{};
    ASSERT_TRUE(udisks.send(added));
    ASSERT_TRUE(udisks.send(mounted));
    pump(1000);
    EXPECT_EQ(looks, 1);

    // A signal of another sender with udisks' names is not udisks.
    QDBusConnection other = bus.connect(QStringLiteral("other"));
    ASSERT_TRUE(other.send(added));
    pump(600);
    EXPECT_EQ(looks, 1);

    // The service gives the medium its letter.
    std::ofstream(platform::volumeMapPath()) << "E\n";
    pump(1000);
    EXPECT_EQ(looks, 2);

    QDBusMessage shutdown = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("PrepareForShutdown"));
    shutdown << true;
    ASSERT_TRUE(logind.send(shutdown));
    pump(500);
    EXPECT_EQ(shutdowns, 1);
}

} // namespace
} // namespace zxp::rdd
