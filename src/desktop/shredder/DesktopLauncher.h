#pragma once
// The desktop Shredder: a launcher "Zentrox+ Shredder" in the user's desktop folder that files are
// dropped on (`zxpshred drop %F`; opened without files it shows the about box), with the actions
// "About Zentrox+ Shredder" and "Settings...". It is executable and marked trusted so that the
// desktops accept drops on it; where the mark cannot be set (no gvfs) it is still written.
#include <filesystem>
#include <optional>
#include <string>

namespace zxp::shredder {

namespace fs = std::filesystem;

inline constexpr char kLauncherFile[] = "zentrox-shredder.desktop";
inline constexpr char kLauncherIcon[] = "zentrox-shredder";

struct LauncherPlaces
{
    fs::path desktop;  // XDG_DESKTOP_DIR
    fs::path dataHome; // XDG_DATA_HOME (the icon's theme folder)
};

// From the environment: XDG_DESKTOP_DIR, else the user's user-dirs.dirs, else ~/Desktop; nullopt
// without absolute folders.
std::optional<LauncherPlaces> launcherPlaces();

std::string launcherText(const fs::path& host);

// 0 or an errno; `note` says what failed, or that the trusted mark could not be set.
int installDesktopLauncher(const fs::path& host, const LauncherPlaces& places, std::string* note = nullptr);
int removeDesktopLauncher(const LauncherPlaces& places);

// The machine's DisableDesktopShredder (HKLM "Software\Zentrox\Client\Zentrox+ Shredder") is set.
bool desktopShredderDisabled();

// Adds (unless the machine disables it) or removes the launcher for the current user, with zxpshred
// of the install folder. 0 or an errno.
int InstallDesktopShredder(bool install);

} // namespace zxp::shredder
