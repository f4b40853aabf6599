/*
 * Drives the pop-up's alpha as a state machine whose phase is told by the timer running on the
 * window. With fading on, ShowAlert starts the fade-in; its last tick arms the auto-hide if a
 * delay is set, that tick starts the fade-out, and the last fade-out tick calls HideAlert. The
 * delay may also arrive later through StartAutoHide. MouseMove breaks into these phases, and
 * mousePoll takes over again once the cursor has left.
 */
#include "enterprise/dialogs/AlertFade.h"

#include <algorithm>
#include <limits>

namespace zxp::enterprise::dialogs {

namespace {

// 0 becomes 1 and a value above the int maximum becomes that maximum, so the cast can't give a
// negative interval.
int timerMs(std::uint32_t ms)
{
    return static_cast<int>(std::clamp<std::uint32_t>(ms, 1, std::numeric_limits<int>::max()));
}

} // namespace

void AlertFade::stopTimers()
{
    for (int id : {kFadeInTimer, kFadeOutTimer, kAutoHideTimer, kMouseTimer})
        m_window.killFadeTimer(id);
}

void AlertFade::SetAlpha(int alpha)
{
    m_alpha = std::clamp(alpha, 0, kOpaque);
    m_window.applyAlpha(m_alpha);
}

void AlertFade::ShowAlert(std::uint32_t fadeOutMs, std::uint32_t autoHideMs, std::uint8_t target, bool fade)
{
    // Timers of an earlier activity would step this one's alpha or hide it half-way.
    stopTimers();
    m_mouseOver = false;
    m_window.placeWindow();
    m_target = target;
    m_fadeOutMs = fadeOutMs;
    m_autoHideMs = autoHideMs;
    m_fade = fade;
    if (fade) {
        SetAlpha(0);
        m_window.setFadeTimer(kFadeInTimer, kFadeInMs);
    } else {
        SetAlpha(m_target);
        if (m_autoHideMs != 0)
            m_window.setFadeTimer(kAutoHideTimer, timerMs(m_autoHideMs));
    }
    m_window.showWindow();
}

void AlertFade::StartAutoHide(std::uint32_t delayMs)
{
    if (m_autoHideMs != 0)
        return;
    m_autoHideMs = delayMs;
    // While the cursor is over the pop-up the wait starts when it leaves; during the fade-in it
    // starts when the fade-in ends.
    if (m_fade && m_mouseOver)
        return;
    if (m_window.fadeTimerRunning(kFadeInTimer))
        return;
    // A delay of 0 arms nothing, and a later call can still set one.
    if (m_autoHideMs != 0)
        m_window.setFadeTimer(kAutoHideTimer, timerMs(m_autoHideMs));
}

void AlertFade::HideAlert()
{
    stopTimers();
    m_fadeOutMs = 0;
    m_autoHideMs = 0;
    m_alpha = 0;
    m_target = 0;
    m_mouseOver = false;
    m_window.hideWindow();
}

void AlertFade::Click()
{
    SetAlpha(0);
    HideAlert();
}

// Spreads the duration over the whole steps in the target: 1000 ms with target 200 gives 40 steps,
// one every 25 ms. A duration shorter than the step count divides to 0 and is raised to 1 ms.
int AlertFade::fadeOutPeriod() const
{
    const int steps = m_target / kStep;
    if (steps <= 0)
        return 0;
    return timerMs(m_fadeOutMs / static_cast<std::uint32_t>(steps));
}

void AlertFade::OnTimer(int id)
{
    // A tick that was already queued when its timer stopped belongs to no phase any more.
    if (!m_window.fadeTimerRunning(id))
        return;
    switch (id) {
    case kFadeInTimer:
        fadeInStep();
        break;
    case kAutoHideTimer:
        autoHide();
        break;
    case kFadeOutTimer:
        fadeOutStep();
        break;
    case kMouseTimer:
        mousePoll();
        break;
    default:
        break;
    }
}

void AlertFade::fadeInStep()
{
    // Target 12 runs 5, 10, 12. Target 255 is reached by a plain step, and the tick after it ends
    // the phase.
    if (m_alpha + kStep > m_target) {
        SetAlpha(m_target);
        m_window.killFadeTimer(kFadeInTimer);
        if (m_autoHideMs != 0)
            m_window.setFadeTimer(kAutoHideTimer, timerMs(m_autoHideMs));
        return;
    }
    SetAlpha(m_alpha + kStep);
}

void AlertFade::autoHide()
{
    m_window.killFadeTimer(kAutoHideTimer);
    const int period = fadeOutPeriod();
    if (period > 0) {
        m_window.setFadeTimer(kFadeOutTimer, period);
        return;
    }
    SetAlpha(0);
    HideAlert();
}

void AlertFade::fadeOutStep()
{
    // From 12 the alpha runs 7, 2, 0 and hides on that last tick; from 10 it runs 5, 0 and hides
    // one tick later.
    if (m_alpha - kStep < 0) {
        SetAlpha(0);
        m_window.killFadeTimer(kFadeOutTimer);
        HideAlert();
        return;
    }
    SetAlpha(m_alpha - kStep);
}

void AlertFade::MouseMove()
{
    if (m_mouseOver)
        return;
    m_mouseOver = true;
    // Without fading the alpha stays as it is and a running auto-hide goes on under the cursor.
    if (m_fade) {
        for (int id : {kFadeInTimer, kAutoHideTimer, kFadeOutTimer})
            m_window.killFadeTimer(id);
        SetAlpha(kOpaque);
    }
    m_window.setFadeTimer(kMouseTimer, kMousePollMs);
}

void AlertFade::mousePoll()
{
    if (!m_mouseOver) {
        m_window.killFadeTimer(kMouseTimer);
        return;
    }
    if (m_window.cursorInside())
        return;
    m_mouseOver = false;
    // An interrupted fade is not resumed: the alpha jumps to the target and the whole delay is
    // counted again.
    if (m_fade) {
        SetAlpha(m_target);
        if (m_autoHideMs != 0)
            m_window.setFadeTimer(kAutoHideTimer, timerMs(m_autoHideMs));
    }
    m_window.killFadeTimer(kMouseTimer);
}

} // namespace zxp::enterprise::dialogs
