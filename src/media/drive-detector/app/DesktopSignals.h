#pragma once
// The desktop's word that drives changed (udisks' object and property signals on the system bus,
// the service's drive-letter table) and that the machine is about to shut down (logind). D-Bus
// signals reach only an object with slots: this is the one class of the program that needs moc.
#include <QDBusConnection>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <functional>

namespace zxp::rdd {

class DesktopSignals : public QObject
{
    Q_OBJECT
public:
    // Listens on the system bus when there is one; the letter table is watched in any case.
    explicit DesktopSignals(QDBusConnection system);
    ~DesktopSignals() override;

    // After a burst of changes has settled.
    std::function<void()> onDrivesChanged;
    std::function<void()> onShutdown;

public slots:
    void poke();
    void prepareForShutdown(bool starting);

private:
    QDBusConnection m_system;
    QFileSystemWatcher m_watch;
    QTimer m_settle;
};

} // namespace zxp::rdd
