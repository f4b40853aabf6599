#pragma once
// The desktop's and the system's word that the session changes: the screen saver started, or the
// machine is about to shut down. Both arrive as D-Bus signals, which need a receiving object.
#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace zxp::tray {

class SessionSignals : public QObject
{
    Q_OBJECT
public:
    // Listens on `session` for the screen saver and on the system bus for logind's shutdown notice.
    SessionSignals(QDBusConnection session, QDBusConnection system);
    ~SessionSignals() override;

    std::function<void()> onScreenSaverStarted;
    std::function<void()> onShutdown;

public slots:
    void screenSaverActiveChanged(bool active);
    void prepareForShutdown(bool starting);

private:
    QDBusConnection m_session;
    QDBusConnection m_system;
};

} // namespace zxp::tray
