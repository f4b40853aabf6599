#include "disk/driver/Power.h"

#include <fstream>
#include <string>

namespace zxp::fde {
namespace {

std::string readWord(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

enum class Mains
{
    Unknown,
    Online,
    Offline,
};

struct Supplies
{
    bool battery = false;
    Mains mains = Mains::Unknown;
};

Supplies readSupplies(const std::filesystem::path& root)
{
    Supplies s;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string type = readWord(entry.path() / "type");
        if (type == "Battery") {
            const std::string present = readWord(entry.path() / "present");
            if (present.empty() || present == "1")
                s.battery = true;
        } else if (type == "Mains" || type == "USB") {
            const std::string online = readWord(entry.path() / "online");
            if (online == "1")
                s.mains = Mains::Online;
            else if (online == "0" && s.mains == Mains::Unknown)
                s.mains = Mains::Offline;
        }
    }
    return s;
}

} // namespace

bool IsOnBatteryPower(const std::filesystem::path& powerSupplyRoot)
{
    const Supplies s = readSupplies(powerSupplyRoot);
    return s.battery && s.mains == Mains::Offline;
}

PowerStateMonitor::PowerStateMonitor(std::filesystem::path powerSupplyRoot, std::uint32_t intervalMilliseconds,
                                     Callback callback)
    : m_root(std::move(powerSupplyRoot)), m_interval(intervalMilliseconds), m_callback(std::move(callback))
{
    // The state at registration is what later changes are measured against.
    const int initial = static_cast<int>(readSupplies(m_root).mains);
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
    Mains last = static_cast<Mains>(initial);
    while (!m_stop.waitFor(m_interval)) {
        const Mains now = readSupplies(m_root).mains;
        if (now != last && now != Mains::Unknown && last != Mains::Unknown)
            m_callback(PO_CB_AC_STATUS, now == Mains::Online ? 1 : 0);
        if (now != Mains::Unknown)
            last = now;
    }
}

} // namespace zxp::fde
