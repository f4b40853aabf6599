/*
 * Converts key combinations between the editor's and the record's modifier order, and saves them.
 * Swapping two bits is its own inverse, so both directions share one helper. acceptedEditorKey
 * tests the editor's bits, so it has to run before hotKeyFromEditor; storeHotKeys then fills the
 * record that WriteHotKeySettings puts in the registry.
 */
#include "desktop/hotkeys/HotKeyRules.h"

#include "platform/registry/RegistryKey.h"

namespace zxp::hotkeys {

namespace {

// Swaps Shift and Alt between the two bit orders; Ctrl sits at 2 in both.
std::uint8_t swapShiftAlt(std::uint8_t bits)
{
    std::uint8_t out = bits & 0x2;
    if ((bits & 0x1) != 0)
        out |= 0x4;
    if ((bits & 0x4) != 0)
        out |= 0x1;
    return out;
}

} // namespace

std::uint16_t hotKeyFromEditor(std::uint16_t editorKey)
{
    // Ctrl+Alt+A, 0x0641 in the editor, becomes 0x0341; the mask 0x7 drops the extended bit.
    const auto modifiers = swapShiftAlt(static_cast<std::uint8_t>((editorKey >> 8) & 0x7));
    return static_cast<std::uint16_t>(modifiers << 8 | (editorKey & 0xFF));
}

std::uint16_t editorFromHotKey(std::uint16_t hotKey)
{
    const auto modifiers = swapShiftAlt(static_cast<std::uint8_t>((hotKey >> 8) & 0x7));
    return static_cast<std::uint16_t>(modifiers << 8 | (hotKey & 0xFF));
}

std::uint16_t acceptedEditorKey(std::uint16_t editorKey)
{
    if ((editorKey & 0xFF) == 0)
        return 0;
    const std::uint8_t modifiers = (editorKey >> 8) & (kEditShift | kEditControl | kEditAlt);
    // Shift+A, 0x0141, becomes 0x0641, while Alt alone or Ctrl+Shift keeps its modifiers.
    if (modifiers == 0 || modifiers == kEditShift || modifiers == kEditControl)
        return static_cast<std::uint16_t>((kEditControl | kEditAlt) << 8 | (editorKey & 0xFF));
    return static_cast<std::uint16_t>(modifiers << 8 | (editorKey & 0xFF));
}

int firstRepeatedKey(const std::array<std::uint16_t, kHotKeyCount>& keys)
{
    for (std::size_t i = 1; i < keys.size(); ++i) {
        // Entries without a key all hold 0 and must not count as repeats of each other.
        if (keys[i] == 0)
            continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (keys[j] == keys[i])
                return static_cast<int>(i);
        }
    }
    return -1;
}

void storeHotKeys(HotKeySettings& settings, const std::array<std::uint16_t, kHotKeyCount>& keys, bool enabled)
{
    for (int i = 0; i < kHotKeyCount; ++i)
        settings.setKey(i, keys[static_cast<std::size_t>(i)]);
    // No entry's key lies at offsets 4 and 5, so the loop above leaves them; bytes 20 to 67 stay
    // untouched.
    settings.bytes[4] = 0;
    settings.bytes[5] = 0;
    settings.setEnabled(enabled);
}

bool WriteHotKeySettings(const HotKeySettings& settings)
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kToolsKey) != win::ERROR_SUCCESS)
        return false;
    return key.writeBinary(kSettingsValue, settings.bytes) == win::ERROR_SUCCESS;
}

} // namespace zxp::hotkeys
