#pragma once
// What the progress indicator says about a conversion: percentages, durations, the tray's tips and
// balloons. No widgets here; the tray and the dialog put these texts where they belong.
#include <cstdint>
#include <string>

namespace zxp::epic {

// The service's conversion states of a disk.
enum DiskState : std::uint32_t
{
    StatePending = 0,
    StateEncrypting = 1,
    StateDecrypting = 2,
    StateEncrypted = 3,
    StateDecrypted = 4,
    StatePausedWithReason = 6,
    StatePaused = 7,
    StateInvalid = 255,
};

// A disk of type 3 or 4 carries no conversion the indicator follows.
inline bool isUntrackedType(std::uint32_t type)
{
    return type == 3 || type == 4;
}
// A disk whose decryption has just ended is no longer protected, and the host then reports it as one
// with nothing to follow (type 4). That answer is still the end of the decryption that was being
// followed (`lastState`): taking it as "stop looking" would never show the end nor finalise it.
inline bool endsFollowedDecryption(std::uint32_t type, std::uint32_t state, std::uint32_t lastState)
{
    return type == 4 && state == StateDecrypted &&
           (lastState == StateDecrypting || lastState == StatePaused || lastState == StatePausedWithReason);
}
// Converting or paused: what start-up and the rescan look for.
inline bool isUnderWay(std::uint32_t state)
{
    return state == StateEncrypting || state == StateDecrypting || state == StatePausedWithReason ||
           state == StatePaused;
}

// The service's answer when the machine runs on battery.
inline constexpr std::uint32_t kOnBattery = 0xC0010015;

// How far the conversion is, 0-100. Encrypting counts current against total; decrypting counts
// down from total, so a decryption begins at 0 %. A position past the total (the driver restarted
// its count) counts as the total instead of wrapping round; a total of 0 gives 0.
std::uint32_t conversionPercent(std::uint32_t state, std::uint64_t current, std::uint64_t total);
// Sectors of 512 bytes as whole megabytes.
std::uint64_t sectorsToMb(std::uint64_t sectors);

// "1 second" … "2 days": the time left of a completion estimate.
std::u16string firstDurationText(std::uint64_t seconds);
// "1 minute 1 second" … "%u minutes %u seconds": the time left before an automatic resume.
std::u16string secondDurationText(std::uint64_t seconds);

// Whole characters only: a surrogate pair is never split.
std::u16string cutText(std::u16string text, std::size_t maxChars);
inline constexpr std::size_t kTipChars = 128, kBalloonTitleChars = 64, kBalloonTextChars = 256;

struct Balloon
{
    std::u16string title;
    std::u16string text;
    enum class Icon
    {
        None,
        Information,
        Warning,
    } icon = Icon::None;
    std::uint32_t timeoutMs = 30000;
};

// The first balloon once the icon is up. `started`: the program was started for a conversion that
// has just begun ("/encrypt").
Balloon firstBalloon(bool started, std::uint32_t state, std::uint64_t current, std::uint64_t total);
// The balloon when a disk reaches its final state (3 encrypted, 4 decrypted, else any other end).
Balloon completeBalloon(std::uint32_t finalState);
// The tip while polling the tracked disk. `more`: polling goes on.
struct TipUpdate
{
    std::u16string tip;
    bool more = false;
    bool changeIcon = false; // the icon blinks while the position is known
    bool showDialog = false; // converting with no position yet: the dialog is brought up
    bool completed = false;  // post the completion with the state
};
TipUpdate trayTip(std::uint32_t state, std::uint64_t current, std::uint64_t total);

} // namespace zxp::epic
