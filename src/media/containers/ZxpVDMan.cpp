// ZxpVDMan: the virtual disk manager. `/automount` runs the silent pass at key-file login and
// logout; `/create CONTAINER SIZE-MiB` makes a password container without a window; `/add
// CONTAINER` or no argument starts the interactive manager or hands over to the one that runs.
#include "media/containers/StartUp.h"
#include "media/containers/StartUpCalls.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kText{
        "ZxpVDMan", "usage: ZxpVDMan /automount\n       ZxpVDMan [/add CONTAINER]\n"
                    "       ZxpVDMan /create CONTAINER SIZE-MiB   (the password: the first line of standard input)\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kText))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kText))
        return *refused;
    const int code =
        zxp::vdman::runStartUp(std::vector<std::string>(argv + 1, argv + argc), zxp::vdman::realStartUpCalls());
    return zxp::ui::finishProgram(code);
}
