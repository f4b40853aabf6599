/*
 * Asks the system to hold off a shutdown or a log-out for as long as an object lives.
 * ShutdownBlock calls logind on the system bus and keeps the file descriptor it gets back;
 * LogoutBlock calls the desktop portal on the session bus and keeps the handle of the request.
 * Neither constructor reports trouble by itself: the reason is left in m_failure and the object
 * simply holds nothing. The helpers find the bus addresses and give each connection a name of its
 * own.
 */
#include "ui/session/ShutdownBlock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <atomic>

namespace zxp::ui {

namespace {

// The buses as the environment names them now. Connections of the blocks' own, made afresh each
// time: the process's shared ones keep the first address they saw, or their failure, for good.
QString systemBusAddress()
{
    const QByteArray named = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // An unset variable and an empty one both lead to the standard socket.
    return named.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : QString::fromUtf8(named);
}

QString sessionBusAddress()
{
    const QByteArray named = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!named.isEmpty())
        return QString::fromUtf8(named);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR at /run/user/1000 this gives unix:path=/run/user/1000/bus. With neither
    // variable set the address stays empty.
    return runtime.isEmpty() ? QString() : QStringLiteral("unix:path=%1/bus").arg(QString::fromUtf8(runtime));
}

QString connectionName()
{
    // Qt keeps connections by name for the whole process, so a repeated name would hand back an
    // existing connection. The atomic counter keeps names apart across threads too.
    static std::atomic<int> next{0};
    return QStringLiteral("zxp-session-block-%1").arg(next.fetch_add(1));
}

class OwnConnection
{
public:
    explicit OwnConnection(const QString& address)
        : m_name(connectionName()), m_bus(QDBusConnection::connectToBus(address, m_name))
    {}
    ~OwnConnection() { QDBusConnection::disconnectFromBus(m_name); }
    // A copy would disconnect the same name a second time.
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;
    QDBusConnection& bus() { return m_bus; }

private:
    // Must stay above m_bus: members are initialised in the order of their declaration, and m_bus
    // is opened under this name.
    QString m_name;
    QDBusConnection m_bus;
};

QString errorText(const QDBusError& error)
{
    // Some D-Bus errors come without a message, and then the error's name is shown.
    return error.message().isEmpty() ? error.name() : error.message();
}

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");

} // namespace

ShutdownBlock::ShutdownBlock(const QString& who, const QString& why)
{
    // Closed again when the constructor returns. That doesn't end the block, which hangs on the
    // descriptor and not on the connection.
    OwnConnection connection(systemBusAddress());
    QDBusConnection& bus = connection.bus();
    if (!bus.isConnected()) {
        m_failure = QStringLiteral("no system bus");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // What to hold off, who asks, why, and the mode: "block" holds the shutdown until release,
    // where "delay" would just put it off for a short time.
    call << QStringLiteral("shutdown") << who << why << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call);
    if (!reply.isValid()) {
        m_failure = errorText(reply.error());
        return;
    }
    if (!reply.value().isValid()) {
        m_failure = QStringLiteral("logind gave no descriptor");
        return;
    }
    // logind drops the lock once the last copy of this descriptor is closed, so keeping it here is
    // what keeps the block.
    m_hold = reply.value();
}

LogoutBlock::LogoutBlock(const QString& why) : m_connection(connectionName())
{
    // Stays open under m_connection after this local goes away, as the portal ties the request to
    // the caller's connection.
    QDBusConnection bus = QDBusConnection::connectToBus(sessionBusAddress(), m_connection);
    if (!bus.isConnected()) {
        m_failure = QStringLiteral("no session bus");
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
                                       QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    QVariantMap options;
    options.insert(QStringLiteral("reason"), why);
    // Inhibit(s window, u flags, a{sv} options); the flags: 1 log-off, 2 user switch, 4 suspend, 8 idle.
    call << QString() << 1u << options;
    const QDBusReply<QDBusObjectPath> reply = bus.call(call);
    if (!reply.isValid()) {
        m_failure = errorText(reply.error());
        return;
    }
    m_handle = reply.value().path();
    if (m_handle.isEmpty())
        m_failure = QStringLiteral("the portal gave no handle");
}

LogoutBlock::~LogoutBlock()
{
    // Picks up the connection that the constructor opened under this name; it doesn't open a new
    // one.
    QDBusConnection bus(m_connection);
    if (held() && bus.isConnected())
        (void)bus.call(QDBusMessage::createMethodCall(
            kPortal, m_handle, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
    // Comes after Close, which still needs the connection, and also runs when the constructor gave
    // up early.
    QDBusConnection::disconnectFromBus(m_connection);
}

} // namespace zxp::ui
