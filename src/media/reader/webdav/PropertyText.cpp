/*
 * Writes file times and attribute bits as the text of property values, with a fixed date standing
 * in for times that cannot be converted.
 */
#include "media/reader/webdav/PropertyText.h"

#include "media/reader/server/ResponseHeader.h"

#include <cstdio>
#include <ctime>

namespace zxp::roam {

std::string FormatFileTime(win::FILETIME time)
{
    constexpr const char* kFallback = "Sat, 01 Jan 1972 00:00:00 GMT";
    if (time.ticks > 0x7FFFFFFFFFFFFFFFull)
        return kFallback;
    // Both sides are signed, so a time one second before the Unix epoch gives -1 instead of
    // wrapping.
    const auto seconds = static_cast<std::int64_t>(time.ticks / win::kFileTimeTicksPerSecond) -
                         static_cast<std::int64_t>(win::kFileTimeUnixEpoch / win::kFileTimeTicksPerSecond);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (::gmtime_r(&t, &utc) == nullptr)
        return kFallback;
    return HttpDateText(utc);
}

std::string FormatAttributes(std::uint32_t attributes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", attributes);
    return text;
}

} // namespace zxp::roam
