#pragma once
// The detector's notifications: "Encrypted Drive Available" for a drive and "Removable Drives
// Paused" after a logout. The notification icon is there only while a notification shows; a click
// on a drive's notification opens its folder, and for a container drive waits up to 20 seconds for
// the container to be mounted first.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "media/drive-detector/core/DriveTable.h"

namespace zxp::rdd {

namespace balloontext {
inline constexpr std::uint32_t DriveTitle = 210;
inline constexpr std::uint32_t DriveAvailable = 211;
inline constexpr std::uint32_t PausedTitle = 212;
inline constexpr std::uint32_t Paused = 213;
} // namespace balloontext

inline constexpr int kBalloonTimeoutMs = 15000;
inline constexpr int kContainerWaitTicks = 20;

struct BalloonCalls
{
    // Shows the icon with a notification (15 s), or takes the icon away.
    std::function<void(const QString& title, const QString& text)> show;
    std::function<void()> hide;
    // Empties the notification's texts; the icon stays until it times out.
    std::function<void()> blank;
    // The countdown's timer: start it with `ms`, or stop it (0).
    std::function<void(int ms)> countdown;
    std::function<DriveEntry(char letter)> drive;
    // Where a drive's volume is mounted now.
    std::function<std::optional<std::filesystem::path>(char letter)> rootOf;
    std::function<void(const std::filesystem::path& folder)> open;
};

class DetectorBalloons
{
public:
    enum class State
    {
        None,
        Paused,
        Drive,
    };

    explicit DetectorBalloons(BalloonCalls calls) : m_calls(std::move(calls)) {}

    void driveAvailable(const DriveEntry& drive);
    // Only when the paused notification is not already showing.
    void paused();
    // The drive's notification, or any (letter 0).
    void clear(char letter);
    void clicked();
    // The notification went away by itself.
    void timedOut();
    // Each tick of the container countdown.
    void countdownTick();

    State state() const { return m_state; }
    char drive() const { return m_drive; }
    int countdownLeft() const { return m_countdown; }

private:
    BalloonCalls m_calls;
    State m_state = State::None;
    char m_drive = 0;
    int m_countdown = 0;
};

} // namespace zxp::rdd
