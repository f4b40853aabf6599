#pragma once
#include "media/containers/StartUp.h"

namespace zxp::vdman {

// The start's calls bound to the real libraries (the program's own).
StartUpCalls realStartUpCalls();

// `/create CONTAINER SIZE-MiB` with the password from standard input; the exit code.
int createFromCommandLine(const std::string& path, std::uint64_t sizeMiB);

} // namespace zxp::vdman
