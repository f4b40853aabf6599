// ZxpVDMan: the virtual disk manager. This build runs its silent automount pass (at key-file login
// and logout) and checks its command line; the manager's windows are not part of it yet.
#include <cstdio>
#include <string>
#include <vector>

#include "frontend-api/ZxpFEApi.h"
#include "media/containers/Automount.h"
#include "media/containers/CommandLine.h"
#include "platform/Program.h"

int main(int argc, char** argv)
{
    using namespace zxp::vdman;
    static constexpr zxp::platform::ProgramText kText{"ZxpVDMan",
                                                      "usage: ZxpVDMan /automount\n       ZxpVDMan [/add CONTAINER]\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kText))
        return *answered;
    if (ZxpFEApi_IsOfflineStandaloneMode() != 0)
        return 0;
    const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.error) {
        std::fputs("Invalid command line parameter\n", stderr);
        return zxp::platform::usageError(kText);
    }
    if (line.automount) {
        runAutomount(realAutomountCalls());
        return 0;
    }
    std::fputs("The virtual disk manager's windows are not available in this build\n", stderr);
    return 1;
}
