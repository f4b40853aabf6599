#pragma once
// The archive application's per-user settings, 32-bit values under the user's
// "Software\Zentrox\Client\Zentrox+ Package\Settings" key.
#include <cstdint>
#include <string_view>

namespace zxp::archive::ops {

inline constexpr std::u16string_view kSettingsKey = u"Software\\Zentrox\\Client\\Zentrox+ Package\\Settings";

struct ArchiveSettings
{
    // Adding over an existing member: 0 replaces it, 1 asks, anything else keeps it.
    std::uint32_t exists = 1;
    std::uint32_t toFile = 0;  // key updates go to a file rather than into the archive
    std::uint32_t prompt = 1;  // opening offers a stored update for a missing key
    std::uint32_t showAll = 0; // kept, nothing depends on it
    std::uint32_t refresh = 0; // reopen an archive opened read-only by fallback every `period` minutes
    std::uint8_t period = 5;
};

inline constexpr std::uint32_t kExistsReplace = 0, kExistsAsk = 1;

// Every value that cannot be read, and a missing or unreadable key, takes its own default: an
// unreadable value must never turn the replace question off.
ArchiveSettings readSettings();
// False when the key could not be opened or any value could not be written (the caller shows "One
// or more settings could not be saved.").
bool writeSettings(const ArchiveSettings& settings);
// A period of 0 or over 30 minutes is 5.
std::uint8_t usablePeriod(std::uint32_t minutes);

} // namespace zxp::archive::ops
