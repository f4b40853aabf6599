/*
 * Checks time conversions against fixed reference values and against each other: calendar fields,
 * 100-ns ticks, system clock time points, local time and record bytes. The expected values are
 * literals, except in the last test, which reads the running clocks and can check only their order
 * and validity. The zone test changes TZ for the whole process through a scope guard, so it must
 * not run beside threads that read the zone.
 */
#include "platform/time/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace zxp::platform;
using std::chrono::nanoseconds;
using zxp::win::FILETIME;
using zxp::win::SYSTEMTIME;

namespace {

// One moment in both forms. Each row is converted in both directions, so its fields must carry the
// true day of week, or the way back would not match.
struct KnownTime
{
    SYSTEMTIME st;
    std::uint64_t ticks;
};

// Reference values worked out independently of this code; the day of week is what the conversion gives back.
const KnownTime kKnownTimes[] = {
    // year, month, day of week, day, hour, minute, second, milliseconds
    {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ull},
    {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
    {{1899, 12, 0, 31, 23, 59, 59, 999}, 94354847999990000ull},
    {{1900, 3, 4, 1, 0, 0, 0, 0}, 94405824000000000ull}, // 1900 is not a leap year
    {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
    {{2023, 12, 0, 31, 23, 59, 59, 999}, 133485407999990000ull},
    {{2024, 2, 4, 29, 8, 30, 0, 500}, 133536690005000000ull},
    {{30828, 9, 4, 14, 2, 48, 5, 477}, 9223372036854770000ull}, // the last millisecond a FILETIME holds
};

// Sets TZ for one scope and restores it on leaving, even when a failed ASSERT returns early from
// the test.
class ScopedTz
{
public:
    // The tzset call makes the C library take up the new TZ; not every conversion function is
    // bound to look at the variable again by itself.
    explicit ScopedTz(const char* tz)
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset before, which is not the same as set to an empty text; the
    // destructor then removes the variable.
    std::optional<std::string> m_old;
};

} // namespace

TEST(Time, KnownCalendarMomentsConvertBothWays)
{
    // The rows also check each other: from the end of 1899 (94354848000000000) to 1 March 1900 are
    // 50976000000000 ticks, or 59 days, which is 31 + 28 with no leap day.
    for (const auto& k : kKnownTimes) {
        SCOPED_TRACE(k.ticks);
        FILETIME ft{};
        ASSERT_TRUE(zxp::win::SystemTimeToFileTime(&k.st, &ft));
        EXPECT_EQ(ft.ticks, k.ticks);
        SYSTEMTIME back{};
        ASSERT_TRUE(zxp::win::FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back, k.st);
    }
}

TEST(Time, SubMillisecondTicksAreDroppedAndDayOfWeekIgnored)
{
    // A millisecond is 10000 ticks, so 9999 is the largest remainder that must still give 0;
    // rounding would give 1.
    const FILETIME ft{116444736000000000ull + 9999}; // 999.9 microseconds after 1970
    EXPECT_EQ(toSystemTime(ft)->wMilliseconds, 0);
    // 1 January 1970 was a Thursday (4). The 6 given here must neither fail nor shift the ticks,
    // and the way back computes 4.
    SYSTEMTIME wrongWeekday{1970, 1, 6, 1, 0, 0, 0, 0};
    EXPECT_EQ(toFileTime(wrongWeekday)->ticks, 116444736000000000ull);
    EXPECT_EQ(toSystemTime(*toFileTime(wrongWeekday))->wDayOfWeek, 4);
}

TEST(Time, InvalidCalendarValuesAreRefused)
{
    // Each row breaks one rule. The last is one millisecond past the largest valid moment:
    // 9223372036854780000 ticks would exceed 0x7FFFFFFFFFFFFFFF (9223372036854775807).
    const SYSTEMTIME invalid[] = {
        {2024, 0, 0, 1, 0, 0, 0, 0},      {2024, 13, 0, 1, 0, 0, 0, 0},     {2024, 1, 0, 0, 0, 0, 0, 0},
        {1900, 2, 0, 29, 0, 0, 0, 0},     {2024, 2, 0, 30, 0, 0, 0, 0},     {2023, 4, 0, 31, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0},     {2024, 1, 0, 1, 0, 60, 0, 0},     {2024, 1, 0, 1, 0, 0, 60, 0},
        {2024, 1, 0, 1, 0, 0, 0, 1000},   {1600, 12, 0, 31, 23, 59, 59, 0}, {30829, 1, 0, 1, 0, 0, 0, 0},
        {30828, 9, 0, 14, 2, 48, 5, 478},
    };
    for (const auto& st : invalid) {
        SCOPED_TRACE(std::to_string(st.wYear) + "-" + std::to_string(st.wMonth) + "-" + std::to_string(st.wDay));
        // A nonzero marker, so that any write to the output on failure shows, even a write of
        // zero.
        FILETIME ft{12345};
        EXPECT_FALSE(zxp::win::SystemTimeToFileTime(&st, &ft));
        EXPECT_EQ(ft.ticks, 12345u) << "output written on failure";
    }
    // The smallest value with the top bit set, one above the last valid count.
    const FILETIME tooLarge{0x8000000000000000ull};
    SYSTEMTIME st{};
    EXPECT_FALSE(zxp::win::FileTimeToSystemTime(&tooLarge, &st));
}

TEST(Time, SystemClockMapsOntoFileTimeAroundBothEpochs)
{
    using Tp = SystemClock::time_point;
    struct Case
    {
        Tp tp;
        std::uint64_t ticks;
    };
    // The -1 ns row tells rounding down from rounding toward zero, which would give
    // 116444736000000000. In the last row, 1709195400 s times 10000000 plus the 1970 offset gives
    // 133536690000000000.
    const Case cases[] = {
        {Tp{}, 116444736000000000ull},
        {Tp{} + nanoseconds{100}, 116444736000000001ull},
        {Tp{} - nanoseconds{100}, 116444735999999999ull},
        {Tp{} - nanoseconds{1}, 116444735999999999ull}, // a moment before a tick belongs to that tick
        {Tp{} + std::chrono::seconds{1709195400}, 133536690000000000ull},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileTimeFromTimePoint(c.tp)->ticks, c.ticks);
    }
    EXPECT_EQ(*timePointFromFileTime(FILETIME{116444736000000001ull}), Tp{} + nanoseconds{100});
    EXPECT_EQ(*timePointFromFileTime(FILETIME{116444735999999999ull}), Tp{} - nanoseconds{100});
    // The clock cannot reach back to 1601 nor forward to the last FILETIME.
    EXPECT_FALSE(timePointFromFileTime(FILETIME{0}).has_value());
    // Nanoseconds in a signed 64-bit count reach only about 292 years either side of 1970, so both
    // ends must be refused instead of wrapping.
    EXPECT_FALSE(timePointFromFileTime(FILETIME{0x7FFFFFFFFFFFFFFFull}).has_value());

    const SYSTEMTIME leap{2024, 2, 4, 29, 8, 30, 0, 500};
    const auto tp = timePointFromUtcSystemTime(leap);
    ASSERT_TRUE(tp.has_value());
    EXPECT_EQ(*utcSystemTime(*tp), leap);
}

TEST(Time, LocalTimeFollowsTheZoneRulesOfThatDay)
{
    struct Case
    {
        const char* tz;
        SYSTEMTIME utc;
        SYSTEMTIME local;
    };
    // POSIX zone texts count hours west of UTC, so CET-1 is one hour ahead and EST5 five behind.
    // M3.5.0 is the last Sunday in March. The rules are spelled out, so no installed zone database
    // is needed. The same zone gives 13:00 in January and 14:00 in July, and two rows cross a
    // year's end.
    const Case cases[] = {
        {"UTC0", {2024, 1, 1, 15, 12, 0, 0, 0}, {2024, 1, 1, 15, 12, 0, 0, 0}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 1, 1, 15, 12, 0, 0, 250}, {2024, 1, 1, 15, 13, 0, 0, 250}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2024, 7, 1, 15, 12, 0, 0, 0}, {2024, 7, 1, 15, 14, 0, 0, 0}},
        {"CET-1CEST,M3.5.0,M10.5.0/3", {2023, 12, 0, 31, 23, 30, 0, 0}, {2024, 1, 1, 1, 0, 30, 0, 0}},
        {"EST5EDT,M3.2.0,M11.1.0", {2024, 1, 1, 1, 3, 0, 0, 0}, {2023, 12, 0, 31, 22, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // Has to live until the end of the loop body, since every conversion below reads the zone.
        ScopedTz tz(c.tz);
        const FILETIME utc = *toFileTime(c.utc);
        FILETIME local{};
        ASSERT_TRUE(zxp::win::FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(*toSystemTime(local), c.local);
        FILETIME back{};
        ASSERT_TRUE(zxp::win::LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(back, utc);

        // The same case again through time points, which must agree with the FILETIME route above.
        const auto tp = timePointFromUtcSystemTime(c.utc);
        EXPECT_EQ(*localSystemTime(*tp), c.local);
        EXPECT_EQ(*timePointFromLocalSystemTime(c.local), *tp);
    }
}

TEST(Time, RecordBytesAreLittleEndianInFieldOrder)
{
    // 0x0307 is 775 ms, still a valid value, and its two bytes differ, so swapped bytes would
    // show. The year 2024 is 0x07E8, stored as E8 07.
    const SYSTEMTIME st{2024, 2, 4, 29, 13, 5, 6, 0x0307};
    const std::array<std::uint8_t, 16> expected = {0xE8, 0x07, 2, 0, 4, 0, 29, 0, 13, 0, 5, 0, 6, 0, 0x07, 0x03};
    EXPECT_EQ(systemTimeBytes(st), expected);
    EXPECT_EQ(systemTimeFromBytes(expected), st);

    const FILETIME ft{0x0123456789ABCDEFull};
    const std::array<std::uint8_t, 8> ftBytes = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(fileTimeBytes(ft), ftBytes);
    EXPECT_EQ(fileTimeFromBytes(ftBytes), ft);
    EXPECT_EQ(ft.low(), 0x89ABCDEFu);
    EXPECT_EQ(ft.high(), 0x01234567u);
    EXPECT_EQ(FILETIME::fromParts(ft.low(), ft.high()), ft);
}

TEST(Time, CurrentTimeAgreesAcrossForms)
{
    SYSTEMTIME before{};
    FILETIME now{};
    SYSTEMTIME after{};
    zxp::win::GetSystemTime(&before);
    zxp::win::GetSystemTimeAsFileTime(&now);
    zxp::win::GetSystemTime(&after);
    const auto lo = toFileTime(before);
    const auto hi = toFileTime(after);
    ASSERT_TRUE(lo && hi);
    EXPECT_LE(lo->ticks, now.ticks);
    // The calendar form has whole milliseconds, so now is cut to its millisecond first. Otherwise
    // a reading at 5.4 ms would seem later than an "after" of 5 ms taken in the same millisecond.
    EXPECT_LE(now.ticks / 10'000 * 10'000, hi->ticks);

    SYSTEMTIME local{};
    zxp::win::GetLocalTime(&local);
    // The zone of the machine is unknown here, so only the validity of the fields can be checked.
    EXPECT_TRUE(toFileTime(local).has_value());

    const auto t1 = zxp::win::GetTickCount64();
    const auto t2 = zxp::win::GetTickCount64();
    // Equal values are fine: both calls may fall in the same millisecond.
    EXPECT_LE(t1, t2);
    EXPECT_GT(t1, 0u);
}
