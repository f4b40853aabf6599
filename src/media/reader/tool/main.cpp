/*
 * Lets the platform's help and version handling answer first, then runs the tool on the standard
 * streams and returns its exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "media/reader/tool/RoamTool.h"
#include "platform/Program.h"

int main(int argc, char** argv)
{
    if (const auto answered =
            zxp::platform::answerHelpOrVersion(argc, argv, {"zxproamtool", zxp::roam::RoamToolUsage()}))
        return *answered;
    std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::roam::RunRoamTool(args, stdin, stdout, stderr);
}
