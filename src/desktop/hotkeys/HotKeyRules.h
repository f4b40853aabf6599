#pragma once
// The settings dialog's rules for the nine keys: a key editor speaks Shift 1, Ctrl 2, Alt 4 in its
// high byte where the record and the grabs speak Alt 1, Ctrl 2, Shift 4; a key without modifier,
// with Shift alone or with Ctrl alone would take an ordinary key away from every program, so it
// becomes Ctrl+Alt; and no combination may stand for two actions.
#include "desktop/hotkeys/HotKeySettings.h"

#include <array>
#include <cstdint>

namespace zxp::hotkeys {

// The editor's modifier bits.
inline constexpr std::uint8_t kEditShift = 0x1;
inline constexpr std::uint8_t kEditControl = 0x2;
inline constexpr std::uint8_t kEditAlt = 0x4;
inline constexpr std::uint8_t kEditExtended = 0x8; // dropped: the record has no room for it

std::uint16_t hotKeyFromEditor(std::uint16_t editorKey);
std::uint16_t editorFromHotKey(std::uint16_t hotKey);
// The editor's key as the dialog accepts it (0 stays 0).
std::uint16_t acceptedEditorKey(std::uint16_t editorKey);

// The first entry whose non-zero key an earlier entry already has; -1 when none repeats.
int firstRepeatedKey(const std::array<std::uint16_t, kHotKeyCount>& keys);

// The record as the dialog saves it: the nine keys, the tool's word at offset 4 cleared, the switch.
void storeHotKeys(HotKeySettings& settings, const std::array<std::uint16_t, kHotKeyCount>& keys, bool enabled);
// Writes the 72-byte record for the current user, creating the key when needed.
bool WriteHotKeySettings(const HotKeySettings& settings);

} // namespace zxp::hotkeys
