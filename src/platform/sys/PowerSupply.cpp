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

PowerSource powerSource(const std::filesystem::path& folder)
{
    std::error_code ec;
    bool battery = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string type = firstLine(entry.path() / "type");
        if (type == "Mains" || type == "USB") {
            if (firstLine(entry.path() / "online") == "1")
                return PowerSource::Mains;
        } else if (type == "Battery" && firstLine(entry.path() / "scope") != "Device") {
            // A wireless mouse's or keyboard's battery (scope "Device") does not power the machine.
            // A bay without its battery reports present 0; one without the file is there.
            const std::string present = firstLine(entry.path() / "present");
            battery = battery || present != "0";
        }
    }
    if (battery)
        return PowerSource::Battery;
    // Mains supplies all off line and no battery: the machine runs, so the answer cannot be trusted.
    return PowerSource::Unknown;
}

} // namespace zxp::platform
