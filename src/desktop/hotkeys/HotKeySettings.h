#pragma once
// The hot-key record the text encryption tool stores and the tray reads: nine keys, each a
// virtual-key code in its low byte and Alt/Ctrl/Shift/Windows bits in its high byte, the tool's
// own settings, and the switch that lets the keys act. Kept as the stored bytes, so the words the
// tray does not read survive a round trip.
#include <array>
#include <cstdint>
#include <span>

namespace zxp::hotkeys {

inline constexpr std::size_t kHotKeySettingsSize = 72;
// The older form: four words and the tool's twelve settings.
inline constexpr std::size_t kOldHotKeySettingsSize = 56;
inline constexpr int kHotKeyCount = 9;
// Where each entry's key sits in the record.
inline constexpr std::array<std::size_t, kHotKeyCount> kKeyOffsets{0, 2, 6, 8, 10, 12, 14, 16, 18};
inline constexpr std::size_t kEnabledOffset = 68;

inline constexpr char16_t kToolsKey[] = u"Software\\Zentrox\\Client\\Tools";
inline constexpr char16_t kSettingsValue[] = u"Settings";

struct HotKeySettings
{
    std::array<std::uint8_t, kHotKeySettingsSize> bytes{};

    std::uint16_t key(int entry) const;
    void setKey(int entry, std::uint16_t key);
    bool enabled() const;
    void setEnabled(bool on);
};

// Takes a stored value into the copy: a 72-byte REG_BINARY as it is, a 56-byte one converted (keys
// 3 to 8 and the switch then 0). Anything else leaves the copy as it was; false then.
bool applyHotKeySettings(HotKeySettings& copy, std::uint32_t type, std::span<const std::uint8_t> value);

// Reads the current user's record into the copy; true when the value could be read.
bool ReadHotKeySettings(HotKeySettings& copy);

} // namespace zxp::hotkeys
