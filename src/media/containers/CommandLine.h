#pragma once
// The manager's command line: switches "add" and "automount" (with '-' or '/', any case; the last
// switch wins) and the container path, the first other argument. Paths arrive as whole arguments:
// they are made absolute and never stripped of quote characters, which Linux names may contain.
// An argument starting with '/' is a switch only when it holds no other '/' (an absolute path
// always does, unless it names a file in the root folder, which is then given as "/./name").
#include <string>
#include <vector>

namespace zxp::vdman {

struct CommandLine
{
    bool error = false;
    bool add = false;
    bool automount = false;
    std::string path;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

} // namespace zxp::vdman
