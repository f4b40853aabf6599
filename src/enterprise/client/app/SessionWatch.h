#pragma once
// What logind says about this desktop session: the machine is about to shut down or the session
// is removed (the client's end-session), and the session's Active and LockedHint changes (the
// client's session-change notifications). Both arrive on the system bus.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

#include <functional>

namespace zxp::enterprise::app {

class SessionWatch : public QObject
{
    Q_OBJECT
public:
    // Listens on `system`; `sessionPath` is this session's object (empty: the session that
    // XDG_SESSION_ID names, else logind's "auto" session).
    explicit SessionWatch(QDBusConnection system, QString sessionPath = {});
    ~SessionWatch() override;

    const QString& sessionPath() const { return m_sessionPath; }

    std::function<void()> onEndSession;
    std::function<void(bool active, bool locked)> onSessionChange;

public slots:
    void prepareForShutdown(bool starting);
    void sessionRemoved(const QString& id, const QDBusObjectPath& path);
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    QDBusConnection m_system;
    QString m_sessionPath;
    bool m_active = true;
    bool m_locked = false;
};

} // namespace zxp::enterprise::app
