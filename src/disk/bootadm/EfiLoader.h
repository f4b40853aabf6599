#pragma once
// The UEFI pre-boot manager on the EFI system partition for a Safe Start: put in place of the
// system's boot manager and fallback loader (each kept first under the name the manager
// chain-loads or restores), and the system's files put back. bootadm's automatic mode and the
// service's Safe Start request share them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/EspVolume.h"

namespace zxp::bootadm {

// Which loaders an installation replaced, for its revert.
struct EfiReplaced
{
    bool windowsBootManager = false;
    bool fallback = false;
    // The loader the firmware's boot entry names in a folder of its own (a distribution's, on a
    // partition without the other boot manager), kept beside it as _boot.efi; empty when none.
    std::string entryLoader;
};

// Copies zxpcore/zxbtmgrx.efi over both loaders (up to four attempts each, `sleep` between them;
// unset, a real second). 0, or 0xC03A0008 when the boot manager could not be backed up or replaced.
// Without that boot manager on the partition, the manager goes over the fallback loader and over
// the loader the boot entry of this start names (its variables under `firmwareDir`/efivars), and
// 0xC03A0008 means neither could be.
std::uint32_t InstallManagerForSafeStart(common::EspVolume& esp, const std::filesystem::path& zxpcore,
                                         EfiReplaced& replaced,
                                         std::function<void(std::chrono::milliseconds)> sleep = {},
                                         const std::filesystem::path& firmwareDir = "/sys/firmware/efi");
// Renames each replaced loader's backup over it, in one step each.
void RevertManager(common::EspVolume& esp, const EfiReplaced& replaced);
// For a machine that no longer starts through the manager: every loader an installation replaced
// comes back from its backup. The boot manager and the fallback loader wherever their backups are;
// in a distribution's folder, each loader an installation recorded or a boot entry under
// `firmwareDir`/efivars names that is now the manager and has its original kept beside it.
void RestoreSystemLoaders(common::EspVolume& esp, const std::filesystem::path& firmwareDir);
// Whether the manager stands in for a system loader on the partition, so that the machine starts
// through it: over the boot manager, the fallback loader, or a loader in a distribution's folder that
// an installation recorded or a boot entry under `firmwareDir`/efivars names.
bool ManagerInPlace(common::EspVolume& esp, const std::filesystem::path& firmwareDir);

} // namespace zxp::bootadm
