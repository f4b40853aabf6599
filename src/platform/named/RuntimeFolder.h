#pragma once
// A private folder below the session runtime folder (named objects, window endpoints).
#include "platform/WinError.h"

namespace zxp::platform {

// Opens <session runtime>/<name> as a directory descriptor (O_CLOEXEC), creating it mode 0700.
// Refused (-1, ERROR_ACCESS_DENIED) when another user owns it; others' rights on it are removed.
int openRuntimeFolder(const char* name, win::LSTATUS& status);

} // namespace zxp::platform
