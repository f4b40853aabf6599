#include "desktop/tray/PasswordAge.h"

#include <chrono>
#include <optional>

namespace zxp::tray {

namespace {

std::optional<std::chrono::sys_days> localDay(platform::SystemClock::time_point t)
{
    const auto local = platform::localSystemTime(t);
    if (!local)
        return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year{local->wYear}, std::chrono::month{local->wMonth},
                                          std::chrono::day{local->wDay}};
    if (!day.ok())
        return std::nullopt;
    return std::chrono::sys_days(day);
}

} // namespace

bool passwordChangeDue(std::uint32_t limitDays, std::uint64_t stamp, platform::SystemClock::time_point now)
{
    if (limitDays == 0)
        return false;
    if (stamp == 0 || stamp < win::kFileTimeUnixEpoch)
        return true;
    const auto when = platform::timePointFromFileTime(win::FILETIME{stamp});
    if (!when)
        return true;
    const auto first = localDay(*when);
    const auto today = localDay(now);
    if (!first || !today)
        return true;
    const auto days = (*today - *first).count();
    if (days < 0)
        return true;
    return days > static_cast<std::int64_t>(limitDays);
}

} // namespace zxp::tray
