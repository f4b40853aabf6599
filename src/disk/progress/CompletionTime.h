#pragma once
// The completion time of an estimate as the user reads it: the locale's time alone when it falls on
// today's local date, else the locale's short date, a blank and the time. The fixed 12-hour form
// only stands in when the locale gives nothing.
#include <cstdint>
#include <string>

class QLocale;
class QTimeZone;

namespace zxp::epic {

// Both times are UTC in 100-nanosecond units since 1601.
std::u16string completionTimeText(std::uint64_t completion, std::uint64_t now, const QLocale& locale,
                                  const QTimeZone& zone);
// The system locale in the local time zone.
std::u16string completionTimeText(std::uint64_t completion, std::uint64_t now);

} // namespace zxp::epic
