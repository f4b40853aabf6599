#include "disk/progress/ui/PowerEvents.h"

#include <fstream>
#include <string>
#include <system_error>

namespace zxp::epic {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

bool mainsOnline(const std::filesystem::path& folder)
{
    std::error_code ec;
    bool sawMains = false;
    bool sawBattery = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string type = firstLine(entry.path() / "type");
        // A USB-C charger reports itself as a USB supply: it powers the machine as an adapter does.
        if (type == "Mains" || type == "USB") {
            sawMains = true;
            if (firstLine(entry.path() / "online") == "1")
                return true;
        } else if (type == "Battery") {
            sawBattery = true;
        }
    }
    // A machine that reports no supply at all (a desktop, a virtual machine) runs on mains.
    return !sawMains && !sawBattery;
}

PowerEvents::PowerEvents(QDBusConnection system, std::filesystem::path folder, int pollMs)
    : m_system(std::move(system)), m_folder(std::move(folder)), m_mains(mainsOnline(m_folder))
{
    if (m_system.isConnected())
        m_system.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool)));
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
    m_timer.start(pollMs);
}

PowerEvents::~PowerEvents()
{
    if (m_system.isConnected())
        m_system.disconnect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                            SLOT(prepareForSleep(bool)));
}

void PowerEvents::check()
{
    const bool mains = mainsOnline(m_folder);
    if (mains == m_mains)
        return;
    m_mains = mains;
    if (onMainsChanged)
        onMainsChanged(mains);
}

void PowerEvents::prepareForSleep(bool starting)
{
    if (starting && onSuspend)
        onSuspend();
    else if (!starting && onResume)
        onResume();
}

} // namespace zxp::epic
