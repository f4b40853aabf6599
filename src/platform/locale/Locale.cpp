/*
 * Maps POSIX locale names to Windows language ids through a fixed table. The session's variables
 * choose the name, its encoding and modifier are cut off, and the rest is looked up with its
 * territory first and then as a bare language.
 */
#include "platform/locale/Locale.h"

#include <algorithm>
#include <cstdlib>

namespace zxp::platform {

namespace {

struct LocaleId
{
    std::string_view name;
    std::uint16_t id;
};

// Language and territory; a bare language's entry is its main territory.
constexpr LocaleId kLocales[] = {
    {"en_US", 1033},  {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_NZ", 5129},  {"en_IE", 6153},
    {"en_ZA", 7177},  {"en", 1033},    {"de_DE", 1031}, {"de_CH", 2055}, {"de_AT", 3079},  {"de_LU", 4103},
    {"de_LI", 5127},  {"de", 1031},    {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084},  {"fr_CH", 4108},
    {"fr_LU", 5132},  {"fr", 1036},    {"es_ES", 3082}, {"es_MX", 2058}, {"es_AR", 11274}, {"es_CO", 9226},
    {"es_CL", 13322}, {"es", 3082},    {"it_IT", 1040}, {"it_CH", 2064}, {"it", 1040},     {"nl_NL", 1043},
    {"nl_BE", 2067},  {"nl", 1043},    {"pt_PT", 2070}, {"pt_BR", 1046}, {"pt", 1046},     {"sv_SE", 1053},
    {"sv_FI", 2077},  {"sv", 1053},    {"da", 1030},    {"nb", 1044},    {"nn", 2068},     {"no", 1044},
    {"fi", 1035},     {"pl", 1045},    {"cs", 1029},    {"sk", 1051},    {"hu", 1038},     {"ru", 1049},
    {"uk", 1058},     {"ro", 1048},    {"el", 1032},    {"tr", 1055},    {"ar", 1025},     {"he", 1037},
    {"ja", 1041},     {"ko", 1042},    {"zh_CN", 2052}, {"zh_SG", 4100}, {"zh_HK", 3076},  {"zh_MO", 5124},
    {"zh_TW", 1028},  {"zh", 2052},
};

// An exact, case-sensitive match; 0 means not found, which works because no entry has the id 0.
std::uint16_t lookup(std::string_view name)
{
    for (const LocaleId& entry : kLocales)
        if (entry.name == name)
            return entry.id;
    return 0;
}

} // namespace

std::uint16_t langIdForLocale(std::string_view locale)
{
    // find gives npos for a missing mark, so min picks whichever comes first, or keeps the whole
    // name.
    locale = locale.substr(0, std::min(locale.find('.'), locale.find('@')));
    if (locale.empty())
        return 0;
    if (const std::uint16_t id = lookup(locale); id != 0)
        return id;
    // "de_BE" has no entry, so "de" gives 1031.
    return lookup(locale.substr(0, locale.find('_')));
}

std::uint16_t userDefaultLangId()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first non-empty variable decides alone: LC_ALL=C gives 0 even if LANG names a known
        // language.
        if (value != nullptr && *value != '\0')
            return langIdForLocale(value);
    }
    return 0;
}

} // namespace zxp::platform
