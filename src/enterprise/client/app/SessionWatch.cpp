#include "enterprise/client/app/SessionWatch.h"

#include <QDBusObjectPath>
#include <QDBusReply>
#include <QVariant>

namespace zxp::enterprise::app {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// This desktop session's object. Started from the desktop's autostart entries through the user's
// service manager, the client is in no session of its own, so logind cannot find one by its
// process: the session the environment names comes first, then logind's "auto", which is the
// caller's own session or else its user's graphical one. Empty when logind knows neither.
QString findSession(const QDBusConnection& system)
{
    QStringList names;
    if (const QByteArray named = qgetenv("XDG_SESSION_ID"); !named.isEmpty())
        names << QString::fromUtf8(named);
    names << QStringLiteral("auto");
    for (const QString& name : names) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kLogin, kManagerPath, kManager, QStringLiteral("GetSession"));
        call << name;
        const QDBusReply<QDBusObjectPath> reply = system.call(call, QDBus::Block, 5000);
        if (reply.isValid() && !reply.value().path().isEmpty())
            return reply.value().path();
    }
    return {};
}

} // namespace

SessionWatch::SessionWatch(QDBusConnection system, QString sessionPath)
    : m_system(std::move(system)), m_sessionPath(std::move(sessionPath))
{
    if (!m_system.isConnected())
        return;
    // The slot's object-path argument is looked up by its type's name: without the registration
    // the connection is refused and the session's end would never be heard.
    qRegisterMetaType<QDBusObjectPath>();
    if (m_sessionPath.isEmpty())
        m_sessionPath = findSession(m_system);
    m_system.connect(kLogin, kManagerPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepareForShutdown(bool)));
    m_system.connect(kLogin, kManagerPath, kManager, QStringLiteral("SessionRemoved"), this,
                     SLOT(sessionRemoved(QString, QDBusObjectPath)));
    if (!m_sessionPath.isEmpty())
        m_system.connect(kLogin, m_sessionPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                         SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

SessionWatch::~SessionWatch() = default;

void SessionWatch::prepareForShutdown(bool starting)
{
    if (starting && onEndSession)
        onEndSession();
}

void SessionWatch::sessionRemoved(const QString&, const QDBusObjectPath& path)
{
    if (path.path() == m_sessionPath && onEndSession)
        onEndSession();
}

void SessionWatch::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
{
    if (interface != kSession)
        return;
    bool any = false;
    if (auto it = changed.find(QStringLiteral("Active")); it != changed.end()) {
        m_active = it->toBool();
        any = true;
    }
    if (auto it = changed.find(QStringLiteral("LockedHint")); it != changed.end()) {
        m_locked = it->toBool();
        any = true;
    }
    if (any && onSessionChange)
        onSessionChange(m_active, m_locked);
}

} // namespace zxp::enterprise::app
