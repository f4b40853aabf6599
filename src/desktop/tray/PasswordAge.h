#pragma once
// Whether a key-file password has passed its age limit, counted in calendar days of local time:
// the day of the time stamp counts as day 0, and the password is due once more days than the limit
// have begun since. Days are counted on the calendar, so a summer-time change never adds or takes
// away one.
#include "platform/time/Time.h"

#include <cstdint>

namespace zxp::tray {

// `limitDays` 0 means no limit. A time stamp of 0, one after today, and one that no local calendar
// date can be given for (before 1970, beyond what the clock can hold) all count as due, so an
// unreadable stamp asks for a new password rather than never asking.
bool passwordChangeDue(std::uint32_t limitDays, std::uint64_t stamp, platform::SystemClock::time_point now);

} // namespace zxp::tray
