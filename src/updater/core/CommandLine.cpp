#include "updater/core/CommandLine.h"

#include <algorithm>
#include <cctype>

namespace zxp::updater {

void CUpdaterCmdLine::ParseParam(const std::string& parameter)
{
    std::string name = parameter.size() > 1 ? parameter.substr(1) : std::string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A path starts with '/' here, so '/' introduces only the switches the updater knows.
    const bool known = name == "install" || name == "manual" || name == "startup" || name == "clean";
    if (parameter.starts_with('-') || (parameter.starts_with('/') && known)) {
        if (name == "install")
            install = true;
        else if (name == "manual")
            manual = true;
        else if (name == "startup")
            startup = true;
        // A switch of the updater's own kind that it does not know changes nothing, as installers
        // and older tray programs may pass one; a "--" option is this system's form of an option
        // and is refused when unknown, as every program of the suite does.
        else if (!known && parameter.starts_with("--"))
            unknown = true;
        return;
    }
    packagePath = parameter;
}

CUpdaterCmdLine CUpdaterCmdLine::Parse(const std::vector<std::string>& arguments)
{
    CUpdaterCmdLine line;
    for (const std::string& a : arguments)
        line.ParseParam(a);
    return line;
}

} // namespace zxp::updater
