#pragma once
// The emblems in Nautilus: an extension in Python (python3-nautilus) that asks one
// `zxpshell emblem-server` per Nautilus process which emblems a folder gets, and the two emblem
// icons in the user's icon theme. Other file managers have no extension interface for emblems.
#include <filesystem>
#include <string>

namespace zxp::shell {

// $XDG_DATA_HOME/nautilus-python/extensions/zentrox-emblems.py
std::filesystem::path nautilusExtensionFile(const std::filesystem::path& dataHome);
std::string nautilusExtensionText(const std::filesystem::path& hostProgram);

// $XDG_DATA_HOME/icons/hicolor/scalable/emblems/emblem-zentrox-{encrypted,denied}.svg
std::filesystem::path emblemIconFile(const std::filesystem::path& dataHome, bool denied);
std::string emblemIconSvg(bool denied);

} // namespace zxp::shell
