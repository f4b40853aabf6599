#pragma once
// Keys as the user's own layout gives them: the line editor reads through the selected keyboard
// map, and F2 (or Ctrl+L) moves to the next map wherever a key is read, with its indicator on the
// bottom row.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/Keyboard.h"

namespace zxp::boot {

inline constexpr const char16_t* kScanCodeMapPath = u"\\EFI\\Zentrox\\scfa.dat";
inline constexpr std::size_t kScanCodeMapLimit = 512; // entries taken from scfa.dat

struct KeyboardInput
{
    KeyboardMapTable table;
    std::uint8_t scanBytes[kScanCodeMapLimit * kScanMapEntrySize];
    ScanCodeMap scanMap;
    DeadKeyState dead;
    bool loaded;
    // F2 is the firmware's key notification: the map switches as the key comes in, and F2 or
    // Ctrl+L read later change nothing more.
    bool switchNotified;
    Firmware* notifyFirmware;
};

// The disk's maps (or the built-in ones, or "BIOS" alone) and the boot volume's scan-code map, the
// built-in US map when that file is missing, empty, too large or not whole entries.
void LoadKeyboardInput(Firmware& firmware, const DiskRecord* disk, KeyboardSupport support, KeyboardInput* input);
// "<keyboard symbol> name" at column 1 of the bottom row.
void DrawKeyboardIndicator(Firmware& firmware, const KeyboardInput* input);
// True for the keys that switch maps: F2, and Ctrl+L where a firmware gives no F2.
bool IsMapSwitchKey(const InputKey& key);
// Next map, indicator redrawn, the cursor put back at (column, row).
void SwitchKeyboardMap(Firmware& firmware, KeyboardInput* input, std::uint32_t column, std::uint32_t row);
// A switch key the editor or the menu read: the next map, unless the F2 notification is in place.
void MapSwitchKeyRead(Firmware& firmware, KeyboardInput* input, std::uint32_t column, std::uint32_t row);
// With the text input extension open: F2 switches maps through the firmware's key notification,
// wherever the program is. False when the firmware refuses it (the key reads switch then).
bool RegisterMapSwitchNotify(Firmware& firmware, KeyboardInput* input);
// Before the screen closes or anything is chain-loaded: the notification would draw over it.
void UnregisterMapSwitchNotify(Firmware& firmware, KeyboardInput* input);

// One key for the line editor. Without maps (input null or not loaded) the firmware's key as it
// is. With them, characters come from the selected map; a dead key waits for the next key; a
// printable character the map cannot place is dropped (typed as it is, it would make a password
// the user never set), while Enter, Tab, Backspace and scan-code keys always come through.
Status ReadEditorKey(Firmware& firmware, KeyboardInput* input, InputKey* key);

} // namespace zxp::boot
