#include "enterprise/client/core/Language.h"

#include "platform/registry/RegistryKey.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace zxp::enterprise {

namespace {

struct LocaleId
{
    std::string_view name;
    std::uint16_t id;
};

// Language and territory first; a bare language stands for its main territory.
constexpr std::array<LocaleId, 40> kLocales{{
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_IE", 6153}, {"en_NZ", 5129},
    {"de_DE", 1031}, {"de_AT", 3079}, {"de_CH", 2055}, {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084},
    {"fr_CH", 4108}, {"es_ES", 3082}, {"es_MX", 2058}, {"it_IT", 1040}, {"nl_NL", 1043}, {"nl_BE", 2067},
    {"pt_PT", 2070}, {"pt_BR", 1046}, {"sv_SE", 1053}, {"da_DK", 1030}, {"nb_NO", 1044}, {"fi_FI", 1035},
    {"pl_PL", 1045}, {"cs_CZ", 1029}, {"hu_HU", 1038}, {"ru_RU", 1049}, {"ja_JP", 1041}, {"zh_CN", 2052},
    {"zh_TW", 1028}, {"ko_KR", 1042}, {"tr_TR", 1055}, {"el_GR", 1032}, {"en", 1033},    {"de", 1031},
    {"fr", 1036},    {"es", 3082},    {"it", 1040},    {"nl", 1043},
}};

std::optional<std::uint16_t> lookup(std::string_view name)
{
    for (const LocaleId& entry : kLocales)
        if (entry.name == name)
            return entry.id;
    return std::nullopt;
}

// Four bytes of any type, as the suite's installer writes these values.
std::optional<std::uint32_t> fourBytes(win::HKEY root, std::u16string_view subKey, std::u16string_view name)
{
    platform::RegistryKey key;
    if (key.open(root, subKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    win::DWORD type = 0;
    std::vector<std::uint8_t> data;
    if (key.readValue(name, type, data) != win::ERROR_SUCCESS || data.size() != 4)
        return std::nullopt;
    return static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
}

constexpr std::u16string_view kLanguageKey = u"Software\\Quenlow Systems Limited\\Zentrox+\\Language";

} // namespace

std::uint16_t LanguageIdForLocale(std::string_view locale)
{
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (auto id = lookup(locale))
        return *id;
    if (auto id = lookup(locale.substr(0, locale.find('_'))))
        return *id;
    return 0;
}

std::uint16_t UserDefaultUILanguage()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return LanguageIdForLocale(value);
    }
    return 0;
}

bool GetClientUILanguage(std::uint16_t& language, bool& isVolatile)
{
    language = 0;
    isVolatile = false;
    const std::u16string volatileKey = std::u16string(kLanguageKey) + u"\\UseVolatile";
    if (auto value = fourBytes(win::HKEY_CURRENT_USER, volatileKey, u"DefaultUILanguageVolatile")) {
        isVolatile = true;
        language = static_cast<std::uint16_t>(*value);
    }
    if (language == 0)
        language = static_cast<std::uint16_t>(
            fourBytes(win::HKEY_CURRENT_USER, kLanguageKey, u"DefaultUILanguage").value_or(0));
    if (language == 0)
        language = static_cast<std::uint16_t>(
            fourBytes(win::HKEY_LOCAL_MACHINE, kLanguageKey, u"DefaultUILanguage").value_or(0));
    if (language == 0)
        language = UserDefaultUILanguage();
    return language != 0;
}

} // namespace zxp::enterprise
