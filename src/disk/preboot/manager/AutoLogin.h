#pragma once
// Logins nobody types: a machine whose system data allows it opens the disk with its machine
// secret, through the first block of type 7 (the machine's own account) or, where the signed
// authorisation file allows automatic start, of type 2.
#include <cstdint>

#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"

namespace zxp::boot {

struct ManagerState;

inline constexpr std::uint32_t kMachineSecretUserType = 7;
inline constexpr std::uint32_t kAutomaticStartUserType = 2;
inline constexpr std::uint32_t kAutomaticStartRounds = 1500;

// Opens the first block of `type` in the users file with the machine secret (type 2: through
// PBKDF2 over the block's bytes 64-95) and fills the hand-over block as a login does, with login
// flag 0x40 (type 7) or 0x04 (type 2). The block is never written back. A login result code; on
// any failure the hand-over block keeps nothing of the attempt.
int AutomaticLogIn(Firmware& firmware, const DiskRecord& disk, std::uint8_t* handover, const std::uint8_t* secret20,
                   std::uint32_t type);

// The start-up step: type 7 when the system data allows it, else type 2 when it and the
// authorisation file allow it; boots on success. False when the menu is to be shown.
bool TryAutomaticLogins(Firmware& firmware, ManagerState* state);

} // namespace zxp::boot
