/*
 * Checks the pure text and number functions behind the progress display, mostly with tables of
 * inputs and expected results. The cases sit on the boundaries: where a duration changes its unit,
 * where a position passes its total, where a cut would split a character, and where a completion
 * time falls on another day. No service, tray or window is involved, since each function gets its
 * state, counts, time and locale as arguments.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QLocale>
#include <QTime>
#include <QTimeZone>

#include "disk/progress/CompletionTime.h"
#include "disk/progress/ProgressTexts.h"

namespace zxp::epic {
namespace {

// A unit is kept until its count exceeds 60 seconds, 60 minutes or 24 hours, and the rest is cut
// off. So 60 stays "60 seconds" while 61 is "1 minute", and 3659 s is still "60 minutes" while
// 3660 s, 61 minutes, becomes "1 hour".
TEST(DurationTexts, FirstTextTakesTheLargestWholeUnit)
{
    const struct
    {
        std::uint64_t seconds;
        std::u16string text;
    } cases[] = {
        {0, u"0 seconds"},     {1, u"1 second"},      {60, u"60 seconds"},    {61, u"1 minute"},
        {119, u"1 minute"},    {120, u"2 minutes"},   {3600, u"60 minutes"},  {3659, u"60 minutes"},
        {3660, u"1 hour"},     {90 * 60, u"1 hour"},  {7199, u"1 hour"},      {24 * 3600, u"24 hours"},
        {25 * 3600, u"1 day"}, {47 * 3600, u"1 day"}, {49 * 3600, u"2 days"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstDurationText(c.seconds), c.text) << c.seconds;
}

// Unlike the first text this one never goes beyond minutes: 7200 s is "120 minutes". A zero
// seconds part is dropped once there are minutes, so 60 gives "1 minute", but 0 alone still gives
// "0 seconds".
TEST(DurationTexts, SecondTextKeepsMinutesAndSeconds)
{
    const struct
    {
        std::uint64_t seconds;
        std::u16string text;
    } cases[] = {
        {0, u"0 seconds"},
        {1, u"1 second"},
        {59, u"59 seconds"},
        {60, u"1 minute"},
        {61, u"1 minute 1 second"},
        {75, u"1 minute 15 seconds"},
        {120, u"2 minutes"},
        {121, u"2 minutes 1 second"},
        {299, u"4 minutes 59 seconds"},
        {7200, u"120 minutes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secondDurationText(c.seconds), c.text) << c.seconds;
}

// Encryption counts current / total, decryption (total - current) / total: 50 of 200 gives 25 and
// 75. A zero total gives 0, and a position past the total is held to 100 or 0. In the last case
// multiplying by 100 first would overflow 64 bits; half of an odd maximum is just under 50%, hence
// 49.
TEST(ConversionPercent, CountsUpForBothDirectionsAndNeverWraps)
{
    const struct
    {
        std::uint32_t state;
        std::uint64_t current, total;
        std::uint32_t percent;
    } cases[] = {
        {StateEncrypting, 50, 200, 25}, {StateEncrypting, 0, 200, 0},
        {StateEncrypting, 50, 0, 0},    {StateEncrypting, 300, 200, 100}, // a position past the total
        {StateDecrypting, 200, 200, 0},                                   // a decryption begins from full
        {StateDecrypting, 50, 200, 75}, {StateDecrypting, 300, 200, 0},
        {StatePaused, 50, 200, 0},      {StateEncrypting, UINT64_MAX / 2, UINT64_MAX, 49}, // no overflow in the product
    };
    for (const auto& c : cases)
        EXPECT_EQ(conversionPercent(c.state, c.current, c.total), c.percent) << c.state << " " << c.current;
}

TEST(TrayTexts, TipFollowsTheStateAndEndsPollingAtTheEnd)
{
    const struct
    {
        std::uint32_t state;
        std::uint64_t current, total;
        std::u16string tip;
        // `more` keeps the polling going, `completed` marks the end of the conversion, and
        // `showDialog` is set while a running conversion has no position yet.
        bool more, completed, showDialog;
    } cases[] = {
        {StateEncrypting, 1, 4, u"Encryption process 25% complete.", true, false, false},
        {StateDecrypting, 1, 4, u"Decryption process 75% complete.", true, false, false},
        {StatePausedWithReason, 1, 4, u"Full Disk Operation paused", true, false, false},
        {StateEncrypting, 0, 0, u"Encrypting....", true, false, true},
        {StateDecrypting, 0, 4, u"Decrypting....", true, false, true},
        {StatePausedWithReason, 0, 0, u"Full Disk Operation paused", true, false, false},
        {StateEncrypted, 0, 0, u"Encryption process 100% complete.", false, true, false},
        {StateDecrypted, 0, 0, u"Decryption process 100% complete.", false, true, false},
        // A final state that still reports its count is finished all the same.
        {StateEncrypted, 4, 4, u"Encryption process 100% complete.", false, true, false},
        {StatePaused, 0, 0, u"", false, false, false},
    };
    for (const auto& c : cases) {
        // A current of 0 is tested before the percentage: decrypting with 0 of 4 gives
        // "Decrypting....", not 100%. Plain StatePaused has no tip and also ends the polling.
        const TipUpdate u = trayTip(c.state, c.current, c.total);
        EXPECT_EQ(u.tip, c.tip) << c.state;
        EXPECT_EQ(u.more, c.more) << c.state;
        EXPECT_EQ(u.completed, c.completed) << c.state;
        EXPECT_EQ(u.showDialog, c.showDialog) << c.state;
    }
}

TEST(TrayTexts, FirstBalloonSaysStartedOrHowFar)
{
    // The first argument chooses between a conversion that has just begun and one found already
    // under way. Only the second wording carries a percentage, and a pause has no "started"
    // balloon, so its title is empty.
    EXPECT_EQ(firstBalloon(true, StateEncrypting, 1, 4).title, u"Disk Encryption Process Started");
    EXPECT_EQ(firstBalloon(true, StateDecrypting, 1, 4).text, u"A disk decryption process has begun.");
    EXPECT_EQ(firstBalloon(true, StatePaused, 1, 4).title, u"");
    EXPECT_EQ(firstBalloon(false, StateEncrypting, 1, 4).text,
              u"A disk encryption process is currently underway and is 25% complete.");
    EXPECT_EQ(firstBalloon(false, StateDecrypting, 1, 4).text,
              u"A disk decryption process is currently underway and is 75% complete.");
    EXPECT_EQ(firstBalloon(false, StatePaused, 0, 0).text,
              u"Full Disk Operation is pending on this system but is currently paused.");
    EXPECT_EQ(firstBalloon(false, StateEncrypting, 1, 4).timeoutMs, 10000u);
    EXPECT_EQ(completeBalloon(StateDecrypted).title, u"Decrypt Operation Complete");
    EXPECT_EQ(completeBalloon(StateDecrypted).icon, Balloon::Icon::Information);
}

// The limit counts UTF-16 units, and U+1F512 takes two of them. After "abc" it would need units 4
// and 5, so a cut at 4 keeps only three; after "ab" it fits exactly.
TEST(TrayTexts, CutsKeepWholeCharacters)
{
    EXPECT_EQ(cutText(u"abcdef", 4), u"abcd");
    EXPECT_EQ(cutText(u"abc\U0001F512", 4), u"abc") << "half a surrogate pair is never kept";
    EXPECT_EQ(cutText(u"ab\U0001F512", 4), u"ab\U0001F512");
    EXPECT_EQ(cutText(u"ab", 64), u"ab");
}

TEST(CompletionTime, TodayShowsTheTimeOtherDaysTheDateToo)
{
    // Locale and time zone are fixed, so the result does not depend on the machine that runs the
    // test.
    const QLocale c(QLocale::English, QLocale::UnitedStates);
    const QTimeZone utc = QTimeZone::utc();
    // 2026-12-14 10:00:00 UTC in 100 ns units since 1601.
    const std::uint64_t now = (1797242400ull + 11644473600ull) * 10'000'000ull;
    const std::uint64_t later = now + 3600ull * 10'000'000ull;
    // 20 hours after 10:00 is 06:00 on the 15th: less than a day away, yet another calendar date,
    // so the date must appear.
    const std::uint64_t tomorrow = now + 20ull * 3600ull * 10'000'000ull;
    // The expected texts come from the same QLocale formatter, so the test does not depend on how
    // the library spells a short time or date.
    const std::u16string eleven = c.toString(QTime(11, 0), QLocale::ShortFormat).toStdU16String();
    const std::u16string six = c.toString(QTime(6, 0), QLocale::ShortFormat).toStdU16String();
    const std::u16string day = c.toString(QDate(2026, 12, 15), QLocale::ShortFormat).toStdU16String();
    EXPECT_EQ(completionTimeText(later, now, c, utc), eleven);
    EXPECT_EQ(completionTimeText(tomorrow, now, c, utc), day + u" " + six);
}

} // namespace
} // namespace zxp::epic
