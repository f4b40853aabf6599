/*
 * Turns a predicted completion time into text for the user. Both times are converted into the same
 * zone first, so the choice between the time alone and date with time follows that zone's calendar
 * day and not the UTC day. An invalid completion gives an empty string.
 */
#include "disk/progress/CompletionTime.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include "disk/progress/EpicTexts.h"

namespace zxp::epic {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 11644473600;

QDateTime toDateTime(std::uint64_t fileTime, const QTimeZone& zone)
{
    // Whole seconds only: 116444736000000000 / 10000000 is 11644473600, and less the delta that is
    // 0, the start of 1970. Dividing first also makes the unsigned value fit the signed type.
    const std::int64_t unixSeconds = static_cast<std::int64_t>(fileTime / 10'000'000) - kEpochDelta;
    return QDateTime::fromSecsSinceEpoch(unixSeconds, zone);
}

std::u16string timeText(const QDateTime& t, const QLocale& locale)
{
    const QString text = locale.toString(t.time(), QLocale::ShortFormat);
    if (!text.isEmpty())
        return text.toStdU16String();
    const int hour = t.time().hour();
    // 15 becomes 3, while 12 stays 12 and takes the PM text.
    const int h12 = hour > 12 ? hour - 12 : hour;
    return ui::res::formatText(u"%u:%02u.%02u %s",
                               {h12, t.time().minute(), t.time().second(), epicText(hour < 12 ? ids::Am : ids::Pm)});
}

std::u16string dateText(const QDateTime& t, const QLocale& locale)
{
    const QString text = locale.toString(t.date(), QLocale::ShortFormat);
    if (!text.isEmpty())
        return text.toStdU16String();
    return ui::res::formatText(u"%u/%u/%u", {t.date().day(), t.date().month(), t.date().year()});
}

} // namespace

std::u16string completionTimeText(std::uint64_t completion, std::uint64_t now, const QLocale& locale,
                                  const QTimeZone& zone)
{
    const QDateTime at = toDateTime(completion, zone);
    const QDateTime today = toDateTime(now, zone);
    if (!at.isValid())
        return {};
    if (at.date() == today.date())
        return timeText(at, locale);
    return dateText(at, locale) + u" " + timeText(at, locale);
}

std::u16string completionTimeText(std::uint64_t completion, std::uint64_t now)
{
    return completionTimeText(completion, now, QLocale::system(), QTimeZone::systemTimeZone());
}

} // namespace zxp::epic
