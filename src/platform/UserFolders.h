#pragma once
// The user's own folders as the desktop names them.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zxp::platform {

// One of the user's XDG folders ("DOCUMENTS", "DESKTOP", ...): XDG_<name>_DIR from the environment,
// else the line of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." expanded), else `fallback` in the
// home folder. Only absolute folders count; empty when there is none.
std::filesystem::path userDirectory(std::string_view name, std::string_view fallback);

// The folder for the user's temporary files: $TMPDIR when set and not empty, else /tmp. Empty, with
// `error` saying why (ENOENT, ENOTDIR, ...), when that names no folder; never throws, so callers on
// any thread answer with the error instead of dying of it.
std::filesystem::path temporaryFolder(std::error_code& error);

} // namespace zxp::platform
