#pragma once
// The loader the firmware's boot entry of this start names on a disk, read from its variables.
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::bootadm {

// The file path of the boot entry this start came through (BootCurrent, else the first of
// BootOrder), under `firmwareDir`/efivars, as a path on its partition ("EFI/debian/shimx64.efi").
// Empty when the variables are missing or malformed, or when the entry names no file, a file path
// that is not plain printable ASCII, or one with an empty, "." or ".." part.
std::string BootEntryLoader(const std::filesystem::path& firmwareDir);
// The file paths of every boot entry the firmware knows of this start (BootCurrent, then BootOrder),
// each once, in that order; malformed entries and ones naming no plain file are left out.
std::vector<std::string> BootEntryLoaders(const std::filesystem::path& firmwareDir);

} // namespace zxp::bootadm
