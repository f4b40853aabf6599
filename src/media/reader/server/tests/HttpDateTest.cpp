/*
 * Runs ParseHttpDate over dates in the comma forms and the asctime form, and the weekday and month
 * look-ups over short and full names. Accepted text must set the whole SYSTEMTIME. Refused text
 * must leave the caller's value as it was.
 */
#include <gtest/gtest.h>

#include "media/reader/server/HttpDate.h"

namespace zxp::roam {
namespace {

TEST(HttpDate, ReadsTheThreeForms)
{
    const struct
    {
        const char* text;
        // Weekdays count from Sunday as 0, so Thursday is 4. Two-digit years fall on both sides of
        // 2000: 94 reads as 1994, 49 as 2049.
        win::SYSTEMTIME date; // year, month, weekday, day, hour, minute, second, ms
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", {1994, 11, 0, 6, 8, 49, 37, 0}},
        {"Sunday, 06-Nov-94 08:49:37 GMT", {1994, 11, 0, 6, 8, 49, 37, 0}},
        {"Sun Nov  6 08:49:37 1994", {1994, 11, 0, 6, 8, 49, 37, 0}},
        {"Friday, 31-Dec-49 23:59:60 GMT", {2049, 12, 5, 31, 23, 59, 60, 0}},
        {"thu, 01 jan 1970 00:00:00 gmt", {1970, 1, 4, 1, 0, 0, 0, 0}},
        {"Wednesday, 02 September 2026 10:11:12 GMT", {2026, 9, 3, 2, 10, 11, 12, 0}},
    };
    for (const auto& c : cases) {
        win::SYSTEMTIME date{};
        // The expected dates have 0 here, so a parser that skipped the milliseconds would fail the
        // comparison.
        date.wMilliseconds = 999;
        EXPECT_TRUE(ParseHttpDate(c.text, date)) << c.text;
        EXPECT_EQ(date, c.date) << c.text;
    }
}

TEST(HttpDate, RefusesAndLeavesTheDateAlone)
{
    const char* refused[] = {
        "Sun, 06 Nov 1994",              // stops after the year
        "Sun,",                          // too short
        "Sux, 06 Nov 1994 08:49:37 GMT", // weekday unknown
        "Sun, 06 Nox 1994 08:49:37 GMT", // month unknown
        "Sunda, 06-Nov-94 08:49:37 GMT", // neither length of the name
        "Sun, 32 Nov 1994 08:49:37 GMT", // day out of range
        "Sun, 06 Nov 1994 24:00:00 GMT", // hour out of range
        "Sun, 06 Nov 99999999999999999999 08:49:37 GMT",
        "Sun Nov  6 08:49:37", // asctime without its year
        "",
    };
    for (const char* text : refused) {
        // Sevens show up a partial write: "24:00:00" is refused after a good day, month and year,
        // and none of those may reach the caller.
        win::SYSTEMTIME date{7, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_FALSE(ParseHttpDate(text, date)) << text;
        EXPECT_EQ(date, (win::SYSTEMTIME{7, 7, 7, 7, 7, 7, 7, 7})) << text;
    }
}

TEST(HttpDate, NamesInBothLengths)
{
    std::uint16_t value = 0;
    EXPECT_TRUE(WeekDayFromName("SATURDAY", value));
    EXPECT_EQ(value, 6);
    EXPECT_TRUE(MonthFromName("dec", value));
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(MonthFromName("Decem", value));
    EXPECT_FALSE(WeekDayFromName("", value));
}

} // namespace
} // namespace zxp::roam
