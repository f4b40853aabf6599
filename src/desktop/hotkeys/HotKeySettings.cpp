/*
 * Reads and edits the hot-key record directly in its stored bytes. ReadHotKeySettings fetches the
 * registry value and hands it to applyHotKeySettings, which checks type and size before it touches
 * the copy; the accessors then pick single fields out of those bytes by offset.
 */
#include "desktop/hotkeys/HotKeySettings.h"

#include "platform/registry/RegistryKey.h"

#include <algorithm>
#include <vector>

namespace zxp::hotkeys {

namespace {

std::uint16_t load16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void store16(std::uint8_t* p, std::uint16_t value)
{
    // Low byte first, whatever the machine's byte order: 0x0341 is stored as 41 03.
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

std::uint16_t HotKeySettings::key(int entry) const
{
    if (entry < 0 || entry >= kHotKeyCount)
        return 0;
    return load16(&bytes[kKeyOffsets[static_cast<std::size_t>(entry)]]);
}

void HotKeySettings::setKey(int entry, std::uint16_t key)
{
    if (entry >= 0 && entry < kHotKeyCount)
        store16(&bytes[kKeyOffsets[static_cast<std::size_t>(entry)]], key);
}

bool HotKeySettings::enabled() const
{
    // The switch fills the last four bytes, and a non-zero value in any of them means on.
    return std::any_of(bytes.begin() + kEnabledOffset, bytes.end(), [](std::uint8_t b) { return b != 0; });
}

void HotKeySettings::setEnabled(bool on)
{
    std::fill(bytes.begin() + kEnabledOffset, bytes.end(), std::uint8_t{0});
    bytes[kEnabledOffset] = on ? 1 : 0;
}

bool applyHotKeySettings(HotKeySettings& copy, std::uint32_t type, std::span<const std::uint8_t> value)
{
    if (type != win::REG_BINARY)
        return false;
    if (value.size() == kHotKeySettingsSize) {
        std::copy(value.begin(), value.end(), copy.bytes.begin());
        return true;
    }
    if (value.size() == kOldHotKeySettingsSize) {
        copy.bytes.fill(0);
        // The first 8 bytes keep their place and hold entries 0 to 2; the other 48 move to offsets
        // 20 to 67, past the keys of entries 3 to 8.
        std::copy_n(value.begin(), 8, copy.bytes.begin());
        std::copy_n(value.begin() + 8, 48, copy.bytes.begin() + 20);
        return true;
    }
    return false;
}

bool ReadHotKeySettings(HotKeySettings& copy)
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kToolsKey) != win::ERROR_SUCCESS)
        return false;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(kSettingsValue, type, data) != win::ERROR_SUCCESS)
        return false;
    (void)applyHotKeySettings(copy, type, data);
    // True even when the value had another type or size; the copy then keeps its earlier content.
    return true;
}

} // namespace zxp::hotkeys
