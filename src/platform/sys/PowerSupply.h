#pragma once
// Where the machine takes its power from, as the kernel's power supply class tells it: a mains
// adapter (or a USB-C charger, which powers the machine as an adapter does) that is on line, or
// batteries alone. Programs that warn before long work on batteries ask here.
#include <filesystem>

namespace zxp::platform {

enum class PowerSource
{
    Mains,
    Battery,
    Unknown, // nothing readable: the caller goes on as on mains
};

inline constexpr char kPowerSupplyFolder[] = "/sys/class/power_supply";

enum class MainsState
{
    Unknown, // no mains supply reports
    Online,  // at least one is on line
    Offline, // every one that reports is off line
};

struct PowerSupplies
{
    bool battery = false; // a battery that powers the machine (not a wireless device's own) is present
    MainsState mains = MainsState::Unknown;
};

// What the kernel's supplies report, for callers that watch changes or weigh the answers themselves.
PowerSupplies readPowerSupplies(const std::filesystem::path& folder = kPowerSupplyFolder);

// An online mains supply → Mains; a battery present and no mains supply on line → Battery; a
// machine that reports no supply at all (a desktop, a virtual machine) → Unknown.
PowerSource powerSource(const std::filesystem::path& folder = kPowerSupplyFolder);

} // namespace zxp::platform
