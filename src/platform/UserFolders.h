#pragma once
// The user's own folders as the desktop names them.
#include <filesystem>
#include <string_view>

namespace zxp::platform {

// One of the user's XDG folders ("DOCUMENTS", "DESKTOP", ...): XDG_<name>_DIR from the environment,
// else the line of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." expanded), else `fallback` in the
// home folder. Only absolute folders count; empty when there is none.
std::filesystem::path userDirectory(std::string_view name, std::string_view fallback);

} // namespace zxp::platform
