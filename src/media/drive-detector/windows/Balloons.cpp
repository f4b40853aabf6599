/*
 * Tracks the current notification in m_state, m_drive and m_countdown, and does its showing,
 * opening and timing through m_calls. Showing a drive records its letter, which a later click or
 * tick uses to look the drive up afresh; letter 0 means there is nothing to open. A click goes
 * straight to the folder, or for a container leaves the wait to countdownTick. Both ways end in
 * timedOut, which resets the state and hides the icon.
 */
#include "media/drive-detector/windows/Balloons.h"

#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/MessageCatalogue.h"
#include "ui/QtText.h"

namespace zxp::rdd {

void DetectorBalloons::driveAvailable(const DriveEntry& drive)
{
    const QString title =
        ui::qs(fillText(detectorText(balloontext::DriveTitle), {std::u16string(1, drive.letter), drive.label}));
    m_calls.show(title, ui::qs(detectorText(balloontext::DriveAvailable)));
    m_state = State::Drive;
    m_drive = drive.letter;
}

void DetectorBalloons::paused()
{
    if (m_state == State::Paused)
        return;
    m_calls.show(ui::qs(detectorText(balloontext::PausedTitle)), ui::qs(detectorText(balloontext::Paused)));
    m_state = State::Paused;
    m_drive = 0;
}

void DetectorBalloons::clear(char letter)
{
    if (letter != 0 && letter != m_drive)
        return;
    if (m_state != State::None && m_calls.blank)
        m_calls.blank();
    // m_state stays as it is because the icon is still there until timedOut; with no letter, a
    // click does nothing.
    m_drive = 0;
}

void DetectorBalloons::timedOut()
{
    m_drive = 0;
    m_state = State::None;
    m_countdown = 0;
    if (m_calls.countdown)
        m_calls.countdown(0);
    m_calls.hide();
}

void DetectorBalloons::clicked()
{
    if (m_drive == 0)
        return;
    const DriveEntry drive = m_calls.drive(m_drive);
    if (drive.kind == DriveKind::Container) {
        // The container may still be on its way to being mounted: look again for a while.
        m_countdown = kContainerWaitTicks;
        m_calls.countdown(100);
        return;
    }
    if (const auto root = m_calls.rootOf(m_drive))
        m_calls.open(*root);
    timedOut();
}

void DetectorBalloons::countdownTick()
{
    m_calls.countdown(0);
    if (m_drive != 0) {
        const DriveEntry drive = m_calls.drive(m_drive);
        if (drive.kind == DriveKind::Container) {
            if (drive.containerMounted && !drive.containerMountPoint.empty()) {
                m_calls.open(std::filesystem::path(drive.containerMountPoint));
                m_countdown = 0;
            }
        } else {
            m_countdown = 0;
        }
    } else {
        m_countdown = 0;
    }
    if (m_countdown > 0) {
        // A click sets 20 and the first tick comes after 100 ms. Ticks 1 to 20 each take one off
        // and wait another second, and tick 21 finds 0 and gives up, about 20.1 seconds after the
        // click.
        --m_countdown;
        m_calls.countdown(1000);
        return;
    }
    timedOut();
}

} // namespace zxp::rdd
