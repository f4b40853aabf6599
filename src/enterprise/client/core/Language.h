#pragma once
// The client's user-interface language: the suite's language values under
// Software\Quenlow Systems Limited\Zentrox+\Language, else the session's locale.
#include <cstdint>
#include <string_view>

namespace zxp::enterprise {

// The Windows language id of a POSIX locale name ("de_DE.UTF-8", "en_GB@euro", "fr"): 0 when the
// table has no entry for its language and territory nor for its language alone.
std::uint16_t LanguageIdForLocale(std::string_view locale);

// The session's language id from LC_ALL, LC_MESSAGES, then LANG (the first set one); 0 when none
// maps.
std::uint16_t UserDefaultUILanguage();

// True with a non-zero id. `isVolatile` tells whether HKCU's UseVolatile value exists (even when
// it is 0 and a later source gives the language).
bool GetClientUILanguage(std::uint16_t& language, bool& isVolatile);

} // namespace zxp::enterprise
