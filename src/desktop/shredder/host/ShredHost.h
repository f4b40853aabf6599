#pragma once
// zxpshred, the host of the desktop Shredder launcher and of the file manager's "Send to Zentrox+
// Shredder": `drop PATH...` (files dropped on the launcher), `send PATH...` (the menu item),
// `about` and `settings` (the launcher's actions; one of these windows at a time per session).
//
// A launcher receives paths only: the drag effects a drop target chooses by the keys held (Ctrl,
// Ctrl+Shift) have no counterpart here.
#include "desktop/shredder/ShredAccess.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zxp::shredder {

// Held while the about box or the options are open.
inline constexpr char16_t kDialogOpenMutex[] = u"ZXPShred_Launcher_DialogOpen";

struct HostCalls
{
    AccessCalls access;
    // Hands the list to the shredding program (InvokeShredder).
    std::function<std::uint32_t(std::span<const std::filesystem::path>, bool* notStarted)> invoke;
    // Whether a shredding program runs now (shredderRunning).
    std::function<bool()> running;
    // Whether a folder is an encrypted folder (holdsFolderMarker).
    std::function<bool(const std::filesystem::path&)> isEncryptedFolder;
};

HostCalls realHostCalls(AccessCalls access);

// Exit codes: 0 handed over (or the window closed), 1 refused or declined, 2 usage, 69 no display.
int runShredHost(const std::vector<std::string>& args, const HostCalls& calls);

} // namespace zxp::shredder
