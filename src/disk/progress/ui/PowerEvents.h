#pragma once
// The machine's power as the progress indicator needs it: whether mains power is on (the power
// supply class of sysfs), a change of it, and logind's word before sleep and after waking.
#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <filesystem>
#include <functional>

namespace zxp::epic {

// True while a mains (or USB-C charger) supply is online, and on a machine that reports no supply
// at all (a desktop runs on mains). `folder` is the power supply class folder.
bool mainsOnline(const std::filesystem::path& folder = "/sys/class/power_supply");

class PowerEvents : public QObject
{
    Q_OBJECT
public:
    // Watches the mains state every `pollMs` and logind on `system` when it is connected.
    PowerEvents(QDBusConnection system, std::filesystem::path folder = "/sys/class/power_supply", int pollMs = 5000);
    ~PowerEvents() override;

    std::function<void(bool onMains)> onMainsChanged;
    std::function<void()> onSuspend;
    std::function<void()> onResume;

    // Reads the state once more now (the poll's tick).
    void check();

public slots:
    void prepareForSleep(bool starting);

private:
    QDBusConnection m_system;
    std::filesystem::path m_folder;
    QTimer m_timer;
    bool m_mains;
};

} // namespace zxp::epic
