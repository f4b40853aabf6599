#pragma once
// Where Zentrox+ keeps its state on this machine. Every layer asks here, never the file system
// directly, so that a test can move all four places into a temporary folder.
#include <filesystem>
#include <system_error>

namespace zxp::platform {

enum class Place
{
    MachineState,   // machine-wide settings and service state (ZENTROX_MACHINE_DIR)
    UserState,      // the user's settings, application data and key-file (ZENTROX_USER_DIR)
    SessionRuntime, // the logon session's named objects and window endpoints (ZENTROX_RUNTIME_DIR)
    InstallDir,     // the suite's programs, libraries and resources (ZENTROX_INSTALL_DIR)
};

// The folder of a place; the variable is read on every call so tests can repoint it.
std::filesystem::path placePath(Place place);

// The folder of a place, created if missing. The session runtime folder is created mode 0700 and
// refused when another user owns it or others may write it, since named objects live there.
std::filesystem::path ensurePlace(Place place, std::error_code& ec);

// The folder of the running executable.
std::filesystem::path executableDir();

} // namespace zxp::platform
