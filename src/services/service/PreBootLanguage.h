#pragma once
// The pre-boot language, installed by the service for administrators: the UEFI pre-boot manager's
// language file on the EFI system partition, and the MBR loader's string table through the driver
// host. Callers hand over bytes, never a path, so the service opens no file a caller names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <sys/types.h>

#include "clients/service/ServiceProtocol.h"

namespace zxp::service {

// Where the pre-boot manager looks for its language file, below the partition's root.
inline constexpr char kEfiLanguageFolder[] = "EFI/Zentrox";
inline constexpr char kEfiLanguageFile[] = "ZXBTMGRX.LNG";

// UTF-16LE text of at most 50 lines (a run of line ends is one separator) in at most 64 KiB.
bool acceptableLanguageFile(std::span<const std::uint8_t> file);

// Lifts the folder filter's protection of the EFI system partition for a write and puts it back:
// `lift` answers whether the partition may now be written and what to restore, `restore` puts
// the earlier state back. Unset, the folder filter's device; without a filter there is nothing to
// lift.
struct EspProtection
{
    std::function<bool(bool& wasProtected)> lift;
    std::function<bool(bool wasProtected)> restore;
};
EspProtection folderFilterEspProtection();

// Writes the file into <esp>/EFI/Zentrox/ZXBTMGRX.LNG (a temporary name, synced, renamed), with
// the protection lifted around it; no step goes through a symbolic link. 0, or the service's
// failure code (a protection that cannot be lifted or put back is a failure, never passed over).
std::uint32_t writeEfiLanguageFile(const std::filesystem::path& esp, std::span<const std::uint8_t> file,
                                   const EspProtection& protection);

// The same for any file of the suite's EFI folder, created with `mode`.
std::uint32_t writeEfiZentroxFile(const std::filesystem::path& esp, const char* name,
                                  std::span<const std::uint8_t> file, const EspProtection& protection, mode_t mode);

// Removes the file again (the folders stay), with the protection lifted around it. 0 also when
// there was no file.
std::uint32_t removeEfiLanguageFile(const std::filesystem::path& esp, const EspProtection& protection);

} // namespace zxp::service
