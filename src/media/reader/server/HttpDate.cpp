/*
 * Turns the three HTTP date layouts into a SYSTEMTIME. ParseHttpDate tells the layout from the
 * fourth character, cuts the text into seven tokens and stores each under its meaning, so the
 * checks that follow are the same for every layout. Names are matched through the two tables,
 * whose order supplies the numbers. The caller's date is written only when the whole text passes.
 */
#include "media/reader/server/HttpDate.h"

#include <array>
#include <iterator>

#include <strings.h>

namespace zxp::roam {

namespace {

constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The short name is the first three letters of the long one.
bool findName(std::string_view name, const char* const* names, std::size_t count, std::uint16_t& index)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view full = names[i];
        // The view need not end in a null, so the comparison is bounded by its length. "Sep" and
        // "september" match, while "Sept" fails on length.
        if ((name.size() == 3 || name.size() == full.size()) &&
            ::strncasecmp(name.data(), names[i], name.size()) == 0) {
            index = static_cast<std::uint16_t>(i);
            return true;
        }
    }
    return false;
}

// Leading decimal digits; a number too long for any date field reads as out of range.
unsigned leadingNumber(std::string_view token)
{
    unsigned n = 0;
    for (const char c : token) {
        if (c < '0' || c > '9')
            break;
        // Stops growing once n reaches 100000, so a long digit run cannot overflow, and the result
        // stays above every limit checked later.
        n = n < 100000 ? n * 10 + static_cast<unsigned>(c - '0') : 100000;
    }
    return n;
}

} // namespace

bool WeekDayFromName(std::string_view name, std::uint16_t& day)
{
    return findName(name, kDays, std::size(kDays), day);
}

bool MonthFromName(std::string_view name, std::uint16_t& month)
{
    std::uint16_t index = 0;
    if (!findName(name, kMonths, std::size(kMonths), index))
        return false;
    // SYSTEMTIME counts months from 1 but weekdays from 0 for Sunday, so only the month index is
    // shifted.
    month = static_cast<std::uint16_t>(index + 1);
    return true;
}

bool ParseHttpDate(std::string_view text, win::SYSTEMTIME& date)
{
    // Guarantees that text[3] below exists.
    if (text.size() <= 5)
        return false;
    enum Part
    {
        WeekDay,
        Day,
        Month,
        Year,
        Hour,
        Minute,
        Second
    };
    const char marker = text[3];
    // "Sun, 06 Nov 1994" has a comma there and "Sun Nov  6" a space. "Sunday, 06-Nov-94" has a
    // letter, and only this layout also splits at hyphens.
    const bool rfc1123 = marker == ',', asctime = marker == ' ';
    const std::string_view separators = rfc1123 || asctime ? std::string_view(", :") : std::string_view(", :-");
    static constexpr std::array<Part, 7> kDayFirst{WeekDay, Day, Month, Year, Hour, Minute, Second};
    static constexpr std::array<Part, 7> kAsctime{WeekDay, Month, Day, Hour, Minute, Second, Year};
    const auto& order = asctime ? kAsctime : kDayFirst;

    std::array<std::string_view, 7> parts;
    std::size_t at = 0;
    for (const Part part : order) {
        // Skips a whole run of separators, so the double space before a one-digit asctime day
        // yields no empty token. Text after the seventh token, such as "GMT", is not looked at.
        at = text.find_first_not_of(separators, at);
        if (at == std::string_view::npos)
            return false;
        const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
        parts[part] = text.substr(at, end - at);
        at = end;
    }

    win::SYSTEMTIME out{};
    if (!WeekDayFromName(parts[WeekDay], out.wDayOfWeek) || !MonthFromName(parts[Month], out.wMonth))
        return false;
    unsigned year = leadingNumber(parts[Year]);
    // Two-digit years pivot at 50: 94 becomes 1994, 49 becomes 2049 and 50 becomes 1950.
    if (!rfc1123 && !asctime && year < 100)
        year += year < 50 ? 2000 : 1900;
    const unsigned day = leadingNumber(parts[Day]), hour = leadingNumber(parts[Hour]),
                   minute = leadingNumber(parts[Minute]), second = leadingNumber(parts[Second]);
    // A leap second may be sent as :60.
    if (year > 9999 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    out.wYear = static_cast<std::uint16_t>(year);
    out.wDay = static_cast<std::uint16_t>(day);
    out.wHour = static_cast<std::uint16_t>(hour);
    out.wMinute = static_cast<std::uint16_t>(minute);
    out.wSecond = static_cast<std::uint16_t>(second);
    out.wMilliseconds = 0;
    date = out;
    return true;
}

} // namespace zxp::roam
