#pragma once
// Placement of the hand-over block in low memory and the two volatile variables the pre-boot manager
// leaves for the operating system.
#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "formats/disk/HandoverBlock.h"

namespace zxp::boot {

// {1188B5DB-DCCE-47CA-9BF6-0729B49CC940}
inline constexpr Guid kZxpVariableGuid{0x1188B5DB, 0xDCCE, 0x47CA, {0x9B, 0xF6, 0x07, 0x29, 0xB4, 0x9C, 0xC9, 0x40}};
// The firmware's global variables ({8BE4DF61-93CA-11D2-AA0D-00E098032B8C}).
inline constexpr Guid kGlobalVariableGuid{0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

inline constexpr std::uint32_t kFlagsVariableBits = 0x7B;
inline constexpr std::uint32_t kLoaderVersion = 0x03022420; // 2.3.32.36

// The search for an earlier block stops below the 640 KiB line; a fresh page ends at or below this.
inline constexpr std::uint64_t kHandoverSearchTop = 0xA0000;
inline constexpr std::uint64_t kHandoverAllocationLimit = 0x90000;

struct HandoverPlacement
{
    std::uint8_t* block = nullptr;
    std::uint64_t address = 0;
    // An earlier block was found on a page the firmware would not give us; it was left as it was and
    // a fresh page taken. The caller records this in the boot log.
    bool foreignBlockSkipped = false;
    std::uint64_t foreignAddress = 0;
};

// Zeroes the block, then writes both magics, flag 0x200, the disk-key filler and the check word.
void InitialiseHandoverBlock(std::uint8_t* block);
// The check word: the raw CRC-32 register over the block with the check field taken as zero (the
// bitwise NOT of the firmware's CalculateCrc32).
std::uint32_t HandoverCheckWord(const std::uint8_t* block);

// Takes the page of an earlier block (page 0 excluded) once the firmware has given it to us, else a
// fresh page; initialises the block. kOutOfResources after tracing the memory map when there is no
// page to be had.
Status PlaceHandoverBlock(Firmware& firmware, HandoverPlacement* placement);

// "flags" gains kFlagsVariableBits, or is created with them when absent; any other read failure
// leaves it alone. Write failures are ignored.
void UpdateFlagsVariable(Firmware& firmware);
void WriteLoaderVersion(Firmware& firmware);
// kSuccess with *on set when SecureBoot could be read the way the firmware must answer it (first
// buffer too small, then the value); an error otherwise.
Status ReadSecureBootState(Firmware& firmware, bool* on);

} // namespace zxp::boot
