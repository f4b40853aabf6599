/*
 * Turns a disk's state and its current and total counts into a percentage, and that into the
 * tray's tips and balloons; two more functions word a time span. conversionPercent is the shared
 * arithmetic: firstBalloon and trayTip call it as if encrypting and take the result from 100 for a
 * decryption. Nothing is kept between calls, so a polling caller passes in fresh counts and reads
 * from the returned TipUpdate whether to go on.
 */
#include "disk/progress/ProgressTexts.h"

#include <algorithm>

#include "disk/progress/EpicTexts.h"

namespace zxp::epic {

namespace {
// Wide enough that a position times 100 never wraps.
__extension__ typedef unsigned __int128 Wide;
} // namespace

std::uint32_t conversionPercent(std::uint32_t state, std::uint64_t current, std::uint64_t total)
{
    // The zero total has to be caught first, since both branches below divide by it.
    if (current == 0 || total == 0)
        return 0;
    // Capping at the total keeps the decryption's subtraction from going below zero. With total
    // 200 and current 30 an encryption gives 15 and a decryption (200 - 30) * 100 / 200 = 85; a
    // current of 250 counts as 200 and gives 100 and 0.
    const auto done = static_cast<Wide>(std::min(current, total));
    if (state == StateEncrypting)
        return static_cast<std::uint32_t>(done * 100 / total);
    if (state == StateDecrypting)
        return static_cast<std::uint32_t>((total - done) * 100 / total);
    return 0;
}

std::uint64_t sectorsToMb(std::uint64_t sectors)
{
    return sectors / 2048;
}

std::u16string firstDurationText(std::uint64_t s)
{
    // The upper limits are inclusive and each division drops its remainder, so 60 s stays 60
    // seconds while 61 to 119 s read as one minute. For 7300 s, m is 121, past 60, and h is 2: the
    // text says 2 hours and the odd 100 s are lost.
    if (s == 1)
        return epicText(ids::OneSecond);
    if (s <= 60)
        return epicFormat(ids::Seconds, {s});
    const std::uint64_t m = s / 60;
    if (m == 1)
        return epicText(ids::OneMinute);
    if (m <= 60)
        return epicFormat(ids::Minutes, {m});
    const std::uint64_t h = m / 60;
    if (h == 1)
        return epicText(ids::OneHour);
    if (h <= 24)
        return epicFormat(ids::Hours, {h});
    const std::uint64_t d = h / 24;
    if (d == 1)
        return epicText(ids::OneDay);
    return epicFormat(ids::Days, {d});
}

std::u16string secondDurationText(std::uint64_t s)
{
    // Unlike in firstDurationText, 60 s already counts as one minute here, and minutes are the
    // largest unit: 7200 s gives 120 minutes. For 125 s, m is 2 and r is 5.
    if (s < 60)
        return s == 1 ? epicText(ids::OneSecond) : epicFormat(ids::Seconds, {s});
    const std::uint64_t m = s / 60, r = s % 60;
    if (m == 1) {
        if (r == 1)
            return epicText(ids::OneMinuteOneSecond);
        return r == 0 ? epicText(ids::OneMinute) : epicFormat(ids::OneMinuteSeconds, {r});
    }
    if (r == 1)
        return epicFormat(ids::MinutesOneSecond, {m});
    return r == 0 ? epicFormat(ids::Minutes, {m}) : epicFormat(ids::MinutesSeconds, {m, r});
}

std::u16string cutText(std::u16string text, std::size_t maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // Sizes count UTF-16 units: with a limit of 4 and a high half at index 3, three units remain.
    // A limit of 0 must skip the look at end - 1, hence the test for end > 0.
    std::size_t end = maxChars;
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF)
        --end; // the high half of a pair whose low half would be cut off
    text.resize(end);
    return text;
}

namespace {

std::u16string starsToPercent(std::u16string text)
{
    // Runs on the finished text, after the numbers are in, so the new percent signs are never read
    // as format marks.
    std::replace(text.begin(), text.end(), u'*', u'%');
    return text;
}

} // namespace

Balloon firstBalloon(bool started, std::uint32_t state, std::uint64_t current, std::uint64_t total)
{
    Balloon b;
    b.timeoutMs = 10000;
    if (started) {
        switch (state) {
        case StateEncrypting:
            return {epicText(168), epicText(169), Balloon::Icon::None, 10000};
        case StateDecrypting:
            return {epicText(170), epicText(171), Balloon::Icon::None, 10000};
        case StatePausedWithReason:
            return {epicText(172), epicText(173), Balloon::Icon::None, 10000};
        default:
            return b;
        }
    }
    const bool paused = state == StatePausedWithReason || state == StatePaused;
    if (state == StateEncrypting)
        b.title = epicText(219);
    else if (state == StateDecrypting)
        b.title = epicText(220);
    else if (paused)
        b.title = epicText(221);
    // The balloon speaks of the percentage of the encryption; a decryption's is what is left.
    const std::uint32_t percent = conversionPercent(StateEncrypting, current, total);
    // Without a total there is no percentage to tell, so the texts of the else branch take no
    // number. A state that is neither converting nor paused leaves title and text empty.
    if (total != 0) {
        if (state == StateEncrypting)
            b.text = epicFormat(222, {percent});
        else if (state == StateDecrypting)
            b.text = epicFormat(232, {100 - percent});
        else if (paused)
            b.text = epicFormat(223, {percent});
    } else {
        if (state == StateEncrypting)
            b.text = epicText(224);
        else if (state == StateDecrypting)
            b.text = epicText(225);
        else if (paused)
            b.text = epicText(226);
    }
    return b;
}

Balloon completeBalloon(std::uint32_t finalState)
{
    if (finalState == StateEncrypted)
        return {epicText(ids::EncryptDoneTitle), epicText(ids::EncryptDoneText), Balloon::Icon::Information, 30000};
    if (finalState == StateDecrypted)
        return {epicText(ids::DecryptDoneTitle), epicText(ids::DecryptDoneText), Balloon::Icon::Information, 30000};
    return {epicText(ids::OperationDoneTitle), epicText(ids::OperationDoneText), Balloon::Icon::Information, 30000};
}

TipUpdate trayTip(std::uint32_t state, std::uint64_t current, std::uint64_t total)
{
    TipUpdate u;
    // A finished disk ends the polling whatever position it still reports; otherwise a driver that
    // leaves the final count in place would be polled for ever and never announce the end.
    if (state == StateEncrypted || state == StateDecrypted) {
        u.tip = starsToPercent(epicText(state == StateEncrypted ? ids::EncryptDoneTip : ids::DecryptDoneTip));
        u.completed = true;
        return u;
    }
    if (current != 0 && total != 0) {
        // Rounding down comes before the subtraction, so a decryption at 1 of 3 gives 33 and then
        // 67, where conversionPercent asked with StateDecrypting would give 66.
        std::uint32_t percent = conversionPercent(StateEncrypting, current, total);
        if (state == StateDecrypting)
            percent = 100 - percent;
        if (state == StateEncrypting)
            u.tip = starsToPercent(epicFormat(ids::EncryptTip, {percent}));
        else if (state == StateDecrypting)
            u.tip = starsToPercent(epicFormat(ids::DecryptTip, {percent}));
        else if (state == StatePausedWithReason)
            u.tip = epicText(ids::OperationPausedTip);
        u.changeIcon = true;
        u.more = true;
        return u;
    }
    switch (state) {
    case StateEncrypting:
    case StateDecrypting:
        u.tip = epicText(state == StateEncrypting ? ids::EncryptingTip : ids::DecryptingTip);
        u.showDialog = true;
        u.more = true;
        break;
    case StatePausedWithReason:
        u.tip = epicText(ids::PausedTip);
        u.more = true;
        break;
    // A state not listed, such as StatePending, keeps the defaults: an empty tip, and more stays
    // false, which ends the polling.
    default:
        break;
    }
    return u;
}

} // namespace zxp::epic
