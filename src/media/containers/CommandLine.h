#pragma once
// The manager's command line: switches "add", "automount" and "create" (with '-' or '/', any case;
// the last switch wins) and the container path, the first other argument; "create" takes the
// volume's size in MiB as the second. Paths arrive as whole arguments:
// they are made absolute and never stripped of quote characters, which Linux names may contain.
// An argument starting with '/' is a switch only when it holds no other '/' (an absolute path
// always does, unless it names a file in the root folder, which is then given as "/./name").
#include <cstdint>
#include <string>
#include <vector>

namespace zxp::vdman {

struct CommandLine
{
    bool error = false;
    bool add = false;
    bool automount = false;
    bool create = false;
    std::string path;
    std::uint64_t sizeMiB = 0; // "create" only
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

} // namespace zxp::vdman
