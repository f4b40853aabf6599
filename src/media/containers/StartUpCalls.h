#pragma once
#include "media/containers/StartUp.h"

namespace zxp::vdman {

// The start's calls bound to the real libraries (the program's own).
StartUpCalls realStartUpCalls();

} // namespace zxp::vdman
