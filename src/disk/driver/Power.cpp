/*
 * Answers whether the machine runs on battery, and polls the mains state on a thread to report
 * changes. The monitor's constructor takes the first reading before the thread starts; its
 * destructor sets the stop event, then waits for the thread, so the callback must not destroy the
 * monitor.
 */
#include "disk/driver/Power.h"

#include "platform/sys/PowerSupply.h"

namespace zxp::fde {

using platform::MainsState;
using platform::readPowerSupplies;

bool IsOnBatteryPower(const std::filesystem::path& powerSupplyRoot)
{
    const platform::PowerSupplies s = readPowerSupplies(powerSupplyRoot);
    return s.battery && s.mains == MainsState::Offline;
}

PowerStateMonitor::PowerStateMonitor(std::filesystem::path powerSupplyRoot, std::uint32_t intervalMilliseconds,
                                     Callback callback)
    : m_root(std::move(powerSupplyRoot)), m_interval(intervalMilliseconds), m_callback(std::move(callback))
{
    // The state at registration is what later changes are measured against.
    const int initial = static_cast<int>(readPowerSupplies(m_root).mains);
    m_thread = kernel::startSystemThread([this, initial] { watch(initial); });
}

PowerStateMonitor::~PowerStateMonitor()
{
    m_stop.set();
    if (m_thread)
        m_thread->wait();
}

void PowerStateMonitor::watch(int initial)
{
    MainsState last = static_cast<MainsState>(initial);
    while (!m_stop.waitFor(m_interval)) {
        const MainsState now = readPowerSupplies(m_root).mains;
        // Unknown readings are skipped and not remembered: Online, Unknown, Offline gives one
        // call, with 0. After an unknown start, the first known state becomes the baseline without
        // a call.
        if (now != last && now != MainsState::Unknown && last != MainsState::Unknown)
            m_callback(PO_CB_AC_STATUS, now == MainsState::Online ? 1 : 0);
        if (now != MainsState::Unknown)
            last = now;
    }
}

} // namespace zxp::fde
