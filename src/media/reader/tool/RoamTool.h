#pragma once
// zxproamtool's work, apart from its main so tests run it in-process with their own streams and a
// fake drive identity. Like the reader, it opens a drive's container (zxp.zxpvdisk) when there is
// one and the zxpenc tree otherwise.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "formats/reader/DeviceKey.h"

namespace zxp::roam {

// Exit codes: 0 done, 1 failed (message on err), 2 usage, 3 wrong password, 4 counters could not be
// written (a limited medium stays locked).
// args without the program name. identity: null, the drive's own. The password, where a command
// needs one, is the first line of passwordIn.
// The usage text --help prints.
std::string_view RoamToolUsage();

int RunRoamTool(const std::vector<std::string>& args, std::FILE* passwordIn, std::FILE* out, std::FILE* err,
                DeviceIdentitySource* identity = nullptr);

} // namespace zxp::roam
