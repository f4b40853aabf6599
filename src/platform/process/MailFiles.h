#pragma once
// Handing files to the desktop's mail program.
#include "platform/WinError.h"
#include "platform/process/Process.h"

#include <filesystem>
#include <span>

namespace zxp::platform {

// Opens a new message of the desktop's mail program with these files attached (xdg-email, found on
// PATH like the desktop's other helpers). The files must be absolute paths; ERROR_INVALID_PARAMETER
// for none or a relative one. With `process`, the caller may wait for xdg-email's own answer
// (0: handed over).
[[nodiscard]] win::LSTATUS mailFiles(std::span<const std::filesystem::path> files, StartedProcess* process = nullptr);

} // namespace zxp::platform
