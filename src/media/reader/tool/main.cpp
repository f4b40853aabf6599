#include <cstdio>
#include <string>
#include <vector>

#include "media/reader/tool/RoamTool.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::roam::RunRoamTool(args, stdin, stdout, stderr);
}
