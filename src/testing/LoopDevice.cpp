/*
 * Attaches and detaches loop devices by running losetup through the shell.
 */
#include "testing/LoopDevice.h"

#include <cstdio>
#include <cstdlib>

namespace zxp::testing {

std::string attachLoopDevice(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t size)
{
    std::string node;
    std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" losetup --find --show";
    // Zero leaves the option out, so the device starts at the image's first byte or runs to its
    // end.
    if (offset != 0)
        command += " --offset " + std::to_string(offset);
    if (size != 0)
        command += " --sizelimit " + std::to_string(size);
    command += " '" + image.string() + "'";
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, p) != nullptr)
            node = line;
        ::pclose(p);
    }
    while (!node.empty() && (node.back() == '\n' || node.back() == '\r'))
        node.pop_back();
    // The printed line decides, not losetup's exit status: anything that does not start with
    // /dev/loop becomes an empty string.
    return node.rfind("/dev/loop", 0) == 0 ? node : std::string();
}

bool detachLoopDevice(const std::string& node)
{
    const std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" losetup -d '" + node + "'";
    return std::system(command.c_str()) == 0;
}

} // namespace zxp::testing
