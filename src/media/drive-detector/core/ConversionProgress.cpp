/*
 * Turns repeated polls of a conversion's position into two display texts. The first poll with a
 * known total becomes the baseline; after that poll() renews both texts at most once per interval
 * and returns true when it did. Remaining time rests on the average rate since the baseline, while
 * speed rests only on the movement since the last renewal, so the two need not agree. Callers read
 * the texts through the accessors after a true result.
 */
#include "media/drive-detector/core/ConversionProgress.h"

#include <algorithm>

#include "media/drive-detector/core/DetectorTexts.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace {

std::u16string count(std::uint64_t n, std::uint32_t one, std::uint32_t many)
{
    return n == 1 ? u"1 " + detectorText(one)
                  : platform::formatWide(u"%llu ", static_cast<unsigned long long>(n)) + detectorText(many);
}

// Stops at 0 so that a position moving the unexpected way does not wrap round to a huge unsigned
// number.
std::uint64_t difference(std::uint64_t a, std::uint64_t b)
{
    return a > b ? a - b : 0;
}

} // namespace

// Shows at most two neighbouring units. For 93900 seconds the parts are 1 day, 2 hours and 5
// minutes, and the minutes are dropped because there are days.
std::u16string remainingTimeText(std::uint64_t seconds)
{
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t hours = seconds / 3600 % 24;
    const std::uint64_t minutes = seconds / 60 % 60;
    const std::uint64_t secs = seconds % 60;
    std::u16string text;
    if (days != 0)
        text += count(days, txt::Day, txt::Days);
    if (hours != 0) {
        if (days != 0)
            text += u" " + detectorText(txt::And) + u" ";
        text += count(hours, txt::Hour, txt::Hours);
    }
    if (days == 0 && minutes != 0) {
        if (hours != 0)
            text += u" and ";
        text += count(minutes, txt::Minute, txt::Minutes);
    }
    if (days == 0 && hours == 0 && secs != 0) {
        if (minutes != 0)
            text += u" and ";
        text += count(secs, txt::Second, txt::Seconds);
    }
    return text;
}

std::u16string speedText(double sectorsPerSecond)
{
    const double kilobytes = sectorsPerSecond / 2.0;
    // The switch comes at 999 but the division is by 1024, so 2000 sectors a second, 1000 KB,
    // reads "0.98 MB/sec ".
    if (kilobytes > 999.0)
        return platform::formatWide(u"%.2f MB/sec ", kilobytes / 1024.0);
    return platform::formatWide(u"%.2f KB/sec ", kilobytes);
}

bool ConversionClock::poll(std::uint64_t now, std::uint64_t position, std::uint64_t total, bool decrypting)
{
    // No baseline is taken until a total is known.
    if (total == 0 && m_start == 0)
        return false;
    if (!m_started) {
        m_started = true;
        m_start = m_nextText = m_lastSample = now;
        m_startPosition = m_lastPosition = position;
    }
    if (now < m_start + kTextInterval || now < m_nextText)
        return false;
    m_nextText = now + kTextInterval;
    const std::uint64_t elapsed = std::max<std::uint64_t>((now - m_start) / kTicksPerSecond, 1);
    std::uint64_t remainingSeconds = 0;
    if (position != 0 && total != 0) {
        const std::uint64_t done =
            decrypting ? difference(m_startPosition, position) : difference(position, m_startPosition);
        // Decrypting runs the position down towards 0, so the position itself is what is left.
        const std::uint64_t left = decrypting ? position : difference(total, position);
        // At least 1, so a stalled conversion does not divide by zero; the remaining seconds then
        // equal the sectors left.
        const std::uint64_t rate = std::max<std::uint64_t>(done / elapsed, 1);
        remainingSeconds = left / rate;
    }
    const std::uint64_t sampleSeconds = (now - m_lastSample) / kTicksPerSecond;
    const std::uint64_t moved =
        decrypting ? difference(m_lastPosition, position) : difference(position, m_lastPosition);
    const double sectorsPerSecond =
        sampleSeconds == 0 ? 1.0 : static_cast<double>(moved) / static_cast<double>(sampleSeconds);
    m_lastSample = now;
    m_lastPosition = position;
    m_speed = speedText(sectorsPerSecond);
    m_remaining = remainingTimeText(remainingSeconds);
    return true;
}

} // namespace zxp::rdd
