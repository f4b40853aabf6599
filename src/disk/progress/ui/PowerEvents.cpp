/*
 * Reports mains changes by polling the power supply folder, and sleep and waking through logind's
 * PrepareForSleep signal on the system bus. The constructor takes the first reading, so
 * onMainsChanged fires only for later changes.
 */
#include "disk/progress/ui/PowerEvents.h"

#include "platform/sys/PowerSupply.h"

namespace zxp::epic {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

bool mainsOnline(const std::filesystem::path& folder)
{
    // A machine that reports no supply at all (a desktop, a virtual machine) runs on mains.
    const platform::PowerSupplies s = platform::readPowerSupplies(folder);
    // An unknown mains state counts as mains only without a battery; with one, the machine is
    // taken to run on battery.
    return s.mains == platform::MainsState::Online || (s.mains == platform::MainsState::Unknown && !s.battery);
}

// m_mains is read through m_folder, which must stay declared before it, as members are initialised
// in declaration order.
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
    // Stored before the callback, so a check() made from inside it does not report the same change
    // again.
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
