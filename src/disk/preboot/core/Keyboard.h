#pragma once
// Keyboard maps before the operating system starts. Firmware keyboards deliver US-layout
// characters; the manager turns each key back into its physical position (the scan-code map) and
// then into what the user's own layout gives there (a keyboard map from the ZXPFS file keybd), so
// that the password typed here is the one typed after the system starts.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"
#include "formats/disk/PrebootFiles.h"

namespace zxp::boot {

inline constexpr std::size_t kKeyboardMapSize = 11380;
inline constexpr std::size_t kKeyboardFileMaxMaps = disk::keybd::kMaxRecords;
inline constexpr std::size_t kKeyboardTableMaps = kKeyboardFileMaxMaps + 1;
inline constexpr std::uint32_t kPassThroughLayout = 0xFFFFFFFF;

namespace kbmap {
inline constexpr std::size_t kFormat = 0;
inline constexpr std::size_t kLayout = 1;
inline constexpr std::size_t kName = 69;
inline constexpr std::size_t kNameSize = 66;
inline constexpr std::size_t kKeys = 135;
inline constexpr std::size_t kKeyStride = 38;
inline constexpr std::size_t kEntrySize = 9;
inline constexpr std::size_t kCompositionCount = 4997;
inline constexpr std::size_t kCompositions = 4998;
inline constexpr std::size_t kCompositionSize = 12;
inline constexpr std::size_t kMaxCompositions = (kKeyboardMapSize - kCompositions) / kCompositionSize;
inline constexpr std::uint8_t kStateShift = 0x01, kStateControl = 0x02, kStateAlt = 0x04;
inline constexpr std::uint8_t kFlagDead = 0x80;
} // namespace kbmap

enum class KeyboardSupport
{
    Partial, // firmware revision below 2.30: the built-in maps stand in for an empty file
    Full,
};

struct KeyboardMapTable
{
    std::uint8_t maps[kKeyboardTableMaps][kKeyboardMapSize];
    std::uint32_t count;
    std::uint32_t selected;
};

// Fills the table from the disk's keybd file: its maps (at most seven, a short map zero-filled, an
// unreadable one left zero) and a pass-through "BIOS" map last; a selected index beyond the table
// selects 0. Without maps and with partial support: "US", "United Kingdom", "BIOS". Without the
// file or its magic (or without a disk): "BIOS" alone.
void LoadKeyboardMaps(Firmware& firmware, const DiskRecord* disk, KeyboardSupport support, KeyboardMapTable* table);
// The F2 key: the next map, wrapping after the last.
void SelectNextKeyboardMap(KeyboardMapTable* table);
const char* KeyboardMapName(const KeyboardMapTable& table, std::uint32_t index);
bool IsPassThroughMap(const std::uint8_t* map);
// Writes the selected index into byte 6 of the file's first sector when it carries the magic.
Status StoreKeyboardSelection(Firmware& firmware, const DiskRecord& disk, const KeyboardMapTable& table);

// The built-in maps.
void MakePassThroughMap(std::uint8_t* map, const char* name);
void MakeUnitedKingdomMap(std::uint8_t* map);
// The built-in US scan-code map: 98 entries of character (16 bits), key position (16 bits), shift
// implied (1 byte).
inline constexpr std::size_t kScanMapEntrySize = 5;
inline constexpr std::size_t kUsScanMapEntries = 98;
void MakeUsScanCodeMap(std::uint8_t* out98x5);

struct ScanCodeMap
{
    const std::uint8_t* entries;
    std::size_t count;
};

// What the firmware reported for one key.
struct FirmwareKey
{
    std::uint16_t scanCode;
    char16_t character;
    std::uint32_t shiftState; // bit 31 set when valid (the firmware's EFI_SHIFT_STATE_VALID)
};

// What the line editor gets.
struct KeyRecord
{
    std::uint8_t modifiers;
    std::uint8_t flags;
    std::uint16_t position;
    std::uint16_t scanCode;
    char16_t character;
    std::uint8_t extra[4];
};

struct DeadKeyState
{
    bool held;
    bool suppressNext; // the key after an unmatched dead key is taken as an ordinary key
    std::uint8_t entry[kbmap::kEntrySize];
    std::uint16_t position;
};

enum class KeyResult
{
    NoKey = 0,
    Ready = 1,
    Unmapped = 2,
    DeadKeyHeld = -1,
};

// Steps 2 to 8 of turning a firmware key into a key record. `translating` is false until start-up
// has enabled the maps (manager flag 0x08).
KeyResult TranslateKey(const KeyboardMapTable& table, const ScanCodeMap& scanMap, bool translating, DeadKeyState* dead,
                       const FirmwareKey& key, KeyRecord* out);

// Number of the rule's character classes (bits 0x04 upper, 0x08 lower, 0x10 digit, 0x20 symbol)
// that the text's characters produce on this map (on a pass-through map, or none, the US layout's
// classes of the characters themselves).
int CharacterClassCount(const std::uint8_t* map, const char16_t* text, std::size_t length, std::uint32_t rule);

namespace builtin {
struct KeyEntrySeed
{
    std::uint16_t slot; // position x 4 + state
    std::uint8_t bytes[kbmap::kEntrySize];
};
extern const KeyEntrySeed kUnitedKingdomKeys[];
extern const std::size_t kUnitedKingdomKeyCount;
extern const std::uint8_t kUnitedKingdomCompositions[][12];
extern const std::size_t kUnitedKingdomCompositionCount;
} // namespace builtin

} // namespace zxp::boot
