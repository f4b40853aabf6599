/*
 * Maps any language identifier to one the reader has texts for, and reads identifiers from locale
 * names or the session, with 1033 standing in when the platform yields 0.
 */
#include "media/reader/app/Language.h"

#include "platform/locale/Locale.h"

#include <algorithm>

namespace zxp::roam {

namespace {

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
    // 2055 is not in the list; 2055 & 0x3FF is 7, so it becomes 1031. 1033 gives 9 and falls to
    // 2057.
    return byPrimaryLanguage(lang & 0x3FF);
}

std::uint32_t LcidFromLocaleName(std::string_view name)
{
    const std::uint16_t id = platform::langIdForLocale(name);
    return id != 0 ? id : 1033;
}

std::uint32_t UserDefaultLcid()
{
    const std::uint16_t id = platform::userDefaultLangId();
    return id != 0 ? id : 1033;
}

} // namespace zxp::roam
