#pragma once
// The updater's command line: -startup, -manual, -install (also with '/', any letter case); every
// other switch (-clean included) changes nothing (an unknown "--" option is refused), and a parameter that is not a
// switch is the package path, taken as one argument exactly as given.
#include <string>
#include <vector>

namespace zxp::updater {

struct CUpdaterCmdLine
{
    bool startup = false;
    bool install = false;
    bool manual = false;
    std::string packagePath;
    bool unknown = false; // a "--" option the updater does not know

    void ParseParam(const std::string& parameter);
    static CUpdaterCmdLine Parse(const std::vector<std::string>& arguments);
};

} // namespace zxp::updater
