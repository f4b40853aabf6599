#include "platform/sys/PowerSupply.h"

#include <fstream>
#include <string>
#include <system_error>

namespace zxp::platform {

namespace {

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

PowerSupplies readPowerSupplies(const std::filesystem::path& folder)
{
    std::error_code ec;
    PowerSupplies s;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string type = firstLine(entry.path() / "type");
        // A USB-C charger reports itself as a USB supply: it powers the machine as an adapter does.
        if (type == "Mains" || type == "USB") {
            const std::string online = firstLine(entry.path() / "online");
            if (online == "1")
                s.mains = MainsState::Online;
            else if (online == "0" && s.mains == MainsState::Unknown)
                s.mains = MainsState::Offline;
        } else if (type == "Battery" && firstLine(entry.path() / "scope") != "Device") {
            // A wireless mouse's or keyboard's battery (scope "Device") does not power the machine.
            // A bay without its battery reports present 0; one without the file is there.
            s.battery = s.battery || firstLine(entry.path() / "present") != "0";
        }
    }
    return s;
}

PowerSource powerSource(const std::filesystem::path& folder)
{
    const PowerSupplies s = readPowerSupplies(folder);
    if (s.mains == MainsState::Online)
        return PowerSource::Mains;
    if (s.battery)
        return PowerSource::Battery;
    // Mains supplies all off line and no battery: the machine runs, so the answer cannot be trusted.
    return PowerSource::Unknown;
}

} // namespace zxp::platform
