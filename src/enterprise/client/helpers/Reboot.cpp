#include "enterprise/client/helpers/Reboot.h"

#include <QDBusMessage>
#include <QString>

namespace zxp::enterprise {

namespace {

QDBusMessage managerCall(const char* member)
{
    return QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QString::fromLatin1(member));
}

} // namespace

std::uint32_t RebootWorkstation()
{
    return RebootWorkstation(QDBusConnection::systemBus());
}

std::uint32_t RebootWorkstation(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return 0;
    constexpr int kTimeoutMs = 25000;
    const QDBusMessage can = bus.call(managerCall("CanReboot"), QDBus::Block, kTimeoutMs);
    if (can.type() != QDBusMessage::ReplyMessage || can.arguments().isEmpty())
        return 0;
    // "yes", or "challenge" when polkit will ask: the privilege is there. "no" and "na" are not.
    const QString answer = can.arguments().constFirst().toString();
    if (answer != QLatin1String("yes") && answer != QLatin1String("challenge"))
        return 0;
    QDBusMessage reboot = managerCall("Reboot");
    reboot << true; // interactive: polkit may ask the user
    const QDBusMessage done = bus.call(reboot, QDBus::Block, kTimeoutMs);
    return done.type() == QDBusMessage::ReplyMessage ? 1 : 0;
}

} // namespace zxp::enterprise
