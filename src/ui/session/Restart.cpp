#include "ui/session/Restart.h"

#include <QDBusMessage>
#include <QString>

namespace zxp::ui {

namespace {

// Long enough for polkit's question to be answered by a person.
constexpr int kTimeoutMs = 25000;

QDBusMessage managerCall(const QString& member)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                          QStringLiteral("/org/freedesktop/login1"),
                                          QStringLiteral("org.freedesktop.login1.Manager"), member);
}

} // namespace

bool mayRestart(const QDBusConnection& system)
{
    if (!system.isConnected())
        return false;
    const QDBusMessage can = system.call(managerCall(QStringLiteral("CanReboot")), QDBus::Block, kTimeoutMs);
    if (can.type() != QDBusMessage::ReplyMessage || can.arguments().isEmpty())
        return false;
    const QString answer = can.arguments().constFirst().toString();
    return answer == QLatin1String("yes") || answer == QLatin1String("challenge");
}

bool restartMachine(const QDBusConnection& system)
{
    if (!mayRestart(system))
        return false;
    QDBusMessage reboot = managerCall(QStringLiteral("Reboot"));
    reboot << true; // interactive: where the answer was "challenge", polkit asks rather than logind refusing
    const QDBusMessage done = system.call(reboot, QDBus::Block, kTimeoutMs);
    return done.type() == QDBusMessage::ReplyMessage;
}

} // namespace zxp::ui
