/*
 * Picks the client's language id by trying the volatile user value, the user value, the machine
 * value and then the locale, stopping at the first non-zero id.
 */
#include "enterprise/client/core/Language.h"

#include "platform/locale/Locale.h"
#include "platform/registry/RegistryKey.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace zxp::enterprise {

namespace {

// Four bytes of any type, as the suite's installer writes these values.
std::optional<std::uint32_t> fourBytes(win::HKEY root, std::u16string_view subKey, std::u16string_view name)
{
    platform::RegistryKey key;
    if (key.open(root, subKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    // The size has to be checked before the bytes are joined, because data[3] below is read
    // without a test of its own.
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || data.size() != 4)
        return std::nullopt;
    // Joined low byte first: the stored bytes 09 04 00 00 give 0x00000409.
    return static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
}

constexpr std::u16string_view kLanguageKey = u"Software\\Quenlow Systems Limited\\Zentrox+\\Language";

} // namespace

bool GetClientUILanguage(std::uint16_t& language, bool& isVolatile)
{
    language = 0;
    isVolatile = false;
    const std::u16string volatileKey = std::u16string(kLanguageKey) + u"\\UseVolatile";
    if (auto value = fourBytes(win::HKEY_CURRENT_USER, volatileKey, u"DefaultUILanguageVolatile")) {
        isVolatile = true;
        // The cast keeps the low 16 bits, so a stored 0x00010000 becomes 0 and the search goes on,
        // with isVolatile still true.
        language = static_cast<std::uint16_t>(*value);
    }
    if (language == 0)
        language = static_cast<std::uint16_t>(
            fourBytes(win::HKEY_CURRENT_USER, kLanguageKey, u"DefaultUILanguage").value_or(0));
    if (language == 0)
        language = static_cast<std::uint16_t>(
            fourBytes(win::HKEY_LOCAL_MACHINE, kLanguageKey, u"DefaultUILanguage").value_or(0));
    if (language == 0)
        language = platform::userDefaultLangId();
    return language != 0;
}

} // namespace zxp::enterprise
