#pragma once
// How property values are written in PROPFIND replies: file times as HTTP dates and attributes as
// eight upper-case hexadecimal digits.
#include <cstdint>
#include <string>

#include "platform/time/Time.h"

namespace zxp::roam {

// "Mon, 14 Dec 2026 12:00:00 GMT" from a UTC file time, milliseconds dropped; a time no calendar
// date maps to gives "Sat, 01 Jan 1972 00:00:00 GMT".
std::string FormatFileTime(win::FILETIME time);
// "00000020".
std::string FormatAttributes(std::uint32_t attributes);

} // namespace zxp::roam
