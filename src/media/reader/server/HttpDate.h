#pragma once
// The three date forms HTTP clients send (RFC 1123, asctime, RFC 850), read into the SYSTEMTIME the
// handlers compare file times with.
#include <cstdint>
#include <string_view>

#include "platform/time/Time.h"

namespace zxp::roam {

// "Sun"/"Sunday" … "Sat"/"Saturday", any case → 0 to 6.
bool WeekDayFromName(std::string_view name, std::uint16_t& day);
// "Jan"/"January" … "Dec"/"December", any case → 1 to 12.
bool MonthFromName(std::string_view name, std::uint16_t& month);

// The form is told by the character at index 3: ',' RFC 1123, ' ' asctime, anything else RFC 850
// (two-digit years: below 50 → 20xx, else 19xx). False for a value that is too short, lacks a part,
// names no known weekday or month, or holds a field out of its range; `date` is then untouched.
bool ParseHttpDate(std::string_view text, win::SYSTEMTIME& date);

} // namespace zxp::roam
