#include "ui/session/ShutdownBlock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>

#include <atomic>

namespace zxp::ui {

namespace {

// The system bus as the environment names it now. A connection of the block's own, made afresh
// each time: the process's shared one keeps the first address it saw, or its failure, for good.
QString systemBusAddress()
{
    const QByteArray named = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return named.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : QString::fromUtf8(named);
}

class OwnConnection
{
public:
    OwnConnection()
        : m_name(QStringLiteral("zxp-shutdown-block-%1").arg(s_next.fetch_add(1))),
          m_bus(QDBusConnection::connectToBus(systemBusAddress(), m_name))
    {}
    ~OwnConnection() { QDBusConnection::disconnectFromBus(m_name); }
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;
    QDBusConnection& bus() { return m_bus; }

private:
    static inline std::atomic<int> s_next{0};
    QString m_name;
    QDBusConnection m_bus;
};

} // namespace

ShutdownBlock::ShutdownBlock(const QString& who, const QString& why)
{
    OwnConnection connection;
    QDBusConnection& bus = connection.bus();
    if (!bus.isConnected()) {
        m_failure = QStringLiteral("no system bus");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << who << why << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call);
    if (!reply.isValid()) {
        m_failure = reply.error().message().isEmpty() ? reply.error().name() : reply.error().message();
        return;
    }
    if (!reply.value().isValid()) {
        m_failure = QStringLiteral("logind gave no descriptor");
        return;
    }
    m_hold = reply.value();
}

} // namespace zxp::ui
