#pragma once
// The language a user works in, as Windows numbers languages (LANGIDs), from the POSIX locale names
// the session sets. Several parts of the suite pick texts or tell a server by these numbers, so they
// all read them here. A small library of its own: the language library links it without the rest
// of the platform layer.
#include <cstdint>
#include <string_view>

namespace zxp::platform {

// "de_CH.UTF-8@euro" → 2055 (the language and territory first, then the bare language's main
// territory); 0 for a name this table does not know, "C" and "POSIX".
std::uint16_t langIdForLocale(std::string_view locale);

// The session's message language: the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty, through langIdForLocale; 0 when none is set or it is not known.
std::uint16_t userDefaultLangId();

} // namespace zxp::platform
