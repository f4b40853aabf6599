#pragma once
// The host that serves the root file system serves only the disk the machine's boot settings protect:
// a kernel name such as /dev/sda can be another disk at this boot, when a second or a USB disk
// enumerated first, and a command line can name any disk.
#include <filesystem>
#include <string>

namespace zxp::fde {

// The settings the initramfs hook copies in and the boot script reads (shell assignments).
inline constexpr char kBootSettings[] = "/etc/zentrox/fde-boot.conf";

// The disk the settings name (their last ZXP_FDE_DISK=), empty when there are none or they name none.
std::string ProtectedDiskSetting(const std::filesystem::path& settings);

// Empty when `disk` may be served as the root's storage: it is the device the settings name, or there
// are no settings to name one. Otherwise why not, for the console.
std::string RootStorageRefusal(const std::filesystem::path& disk, const std::filesystem::path& settings);

} // namespace zxp::fde
