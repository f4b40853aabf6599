#include "media/reader/app/Language.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace zxp::roam {

namespace {

struct LocaleId
{
    std::string_view name;
    std::uint32_t lcid;
};

// Full names first; a bare language's entry is its main country.
constexpr LocaleId kLocales[] = {
    {"de_CH", 2055},  {"de_AT", 3079}, {"de_LU", 4103},  {"de_LI", 5127}, {"de", 1031},    {"en_GB", 2057},
    {"en_AU", 3081},  {"en_CA", 4105}, {"en_NZ", 5129},  {"en_IE", 6153}, {"en_ZA", 7177}, {"en", 1033},
    {"fr_BE", 2060},  {"fr_CA", 3084}, {"fr_CH", 4108},  {"fr_LU", 5132}, {"fr", 1036},    {"es_MX", 2058},
    {"es_AR", 11274}, {"es_CO", 9226}, {"es_CL", 13322}, {"es", 3082},    {"ja", 1041},    {"ko", 1042},
    {"nl_BE", 2067},  {"nl", 1043},    {"pl", 1045},     {"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_HK", 3076},
    {"zh_MO", 5124},  {"zh_TW", 1028}, {"zh", 2052},     {"it_CH", 2064}, {"it", 1040},    {"pt_PT", 2070},
    {"pt", 1046},     {"ru", 1049},    {"sv_FI", 2077},  {"sv", 1053},    {"da", 1030},    {"nb", 1044},
    {"nn", 2068},     {"no", 1044},    {"fi", 1035},     {"cs", 1029},    {"sk", 1051},    {"hu", 1038},
    {"el", 1032},     {"tr", 1055},    {"ar", 1025},     {"he", 1037},    {"uk", 1058},    {"ro", 1048},
};

std::uint32_t byPrimaryLanguage(std::uint32_t primary)
{
    switch (primary) {
    case 0x04:
        return 1028;
    case 0x07:
        return 1031;
    case 0x0A:
        return 3082;
    case 0x0C:
        return 1036;
    case 0x11:
        return 1041;
    case 0x12:
        return 1042;
    case 0x13:
        return 1043;
    case 0x15:
        return 1045;
    default:
        return 2057;
    }
}

} // namespace

std::uint32_t ChooseLanguage(std::uint32_t lang)
{
    if (std::find(std::begin(kReaderLanguages), std::end(kReaderLanguages), lang) != std::end(kReaderLanguages))
        return lang;
    return byPrimaryLanguage(lang & 0x3FF);
}

std::uint32_t LcidFromLocaleName(std::string_view name)
{
    // "de_CH.UTF-8@euro" → "de_CH"
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    for (const auto& entry : kLocales) {
        if (name == entry.name)
            return entry.lcid;
    }
    const auto language = name.substr(0, name.find('_'));
    for (const auto& entry : kLocales) {
        if (language == entry.name)
            return entry.lcid;
    }
    return 1033;
}

std::uint32_t UserDefaultLcid()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return LcidFromLocaleName(value);
    }
    return 1033;
}

} // namespace zxp::roam
