#pragma once
// The machine's power source as the driver asks about it: whether it runs on its batteries, and
// a notification when mains power goes or comes back (the kernel's power-state callback).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "devices/kernel/Sync.h"

namespace zxp::fde {

inline constexpr std::uintptr_t PO_CB_AC_STATUS = 1;
inline constexpr char kPowerSupplyRoot[] = "/sys/class/power_supply";

// True when a battery is present and every mains supply reports itself off line. A machine whose
// mains state cannot be read is taken to be on mains power.
bool IsOnBatteryPower(const std::filesystem::path& powerSupplyRoot);

// Watches the mains state and calls back (PO_CB_AC_STATUS, 1 on mains / 0 on battery) when it changes.
class PowerStateMonitor
{
public:
    using Callback = std::function<void(std::uintptr_t argument1, std::uintptr_t argument2)>;

    PowerStateMonitor(std::filesystem::path powerSupplyRoot, std::uint32_t intervalMilliseconds, Callback callback);
    ~PowerStateMonitor();
    PowerStateMonitor(const PowerStateMonitor&) = delete;
    PowerStateMonitor& operator=(const PowerStateMonitor&) = delete;

    bool running() const { return m_thread != nullptr; }

private:
    void watch(int initial);

    std::filesystem::path m_root;
    std::uint32_t m_interval;
    Callback m_callback;
    kernel::KernelEvent m_stop{kernel::EventType::Notification};
    std::unique_ptr<kernel::SystemThread> m_thread;
};

} // namespace zxp::fde
