#pragma once
// Safe Start: the trial start after the manager was installed and before anything is encrypted. The
// manager proves it runs on this firmware, records what it found in the boot log, puts the
// system's own MBR and boot files back and starts the system without a login.
#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

struct ManagerState;

inline constexpr const char16_t* kFallbackLoaderPath = u"\\EFI\\Boot\\bootx64.efi";
inline constexpr const char16_t* kBootManagerPath = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
// Boot-log entry written when the saved MBR is missing or carries no boot signature.
inline constexpr std::uint8_t kLogSavedMbrUnusable[2] = {9, 6};

// Writes the system disk's saved MBR (ZXPFS file oldmbr) back to sector 0, only when that sector
// ends in the boot signature: a zeroed or missing copy would wipe the partition table.
Status RestoreSavedMbr(Firmware& firmware, ManagerState* state);
// Puts each moved-aside boot file back over the manager's copy. A boot file is replaced only once a
// whole copy of its backup has been written beside it; without a backup the manager stays in place.
// `ownPath`, when given, is the manager's own file in a folder of its own (a distribution's), put
// back from the _boot.efi beside it as well.
Status RestoreBootFiles(Firmware& firmware, const char16_t* ownPath = nullptr);
// Start-up in Safe Start mode, once the hand-over block is placed: the restores, the hand-over
// flag and the boot-log entries that tell the driver this start worked.
void StartSafeStart(Firmware& firmware, ManagerState* state);
// The Safe Start screen: a minute's countdown, then (or at a key) the system starts.
void SafeStartScreen(Firmware& firmware, ManagerState* state);

} // namespace zxp::boot
