#pragma once
// How the activity pop-up fades: alpha, target, fade-out duration, auto-hide delay and mouse-over,
// stepped by four timers of its window. No widgets: the window behind AlertFadeWindow sets the
// timers, applies the alpha and shows, places and hides itself, so tests step the machine tick by
// tick.
//
//     444  auto-hide: after the delay, starts the fade-out
//     445  fade-in: +5 every 12 ms up to the target
//     446  fade-out: -5 every duration / (target / 5) ms down to 0, then hidden
//     447  mouse poll: every 100 ms while the cursor is over the pop-up
//
// Only timer 446 steps the fade-out, and a new ShowAlert stops every timer of an earlier activity
// first, so no stray tick moves the alpha.
#include <cstdint>

namespace zxp::enterprise::dialogs {

class AlertFadeWindow
{
public:
    virtual ~AlertFadeWindow() = default;
    virtual void setFadeTimer(int id, int milliseconds) = 0;
    virtual void killFadeTimer(int id) = 0;
    virtual bool fadeTimerRunning(int id) const = 0;
    virtual void applyAlpha(int alpha) = 0;
    // Moves the window to the bottom right of the screen's available area, above other windows.
    virtual void placeWindow() = 0;
    // Shows the window without taking the focus, or hides it.
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    virtual bool cursorInside() const = 0;
};

class AlertFade
{
public:
    static constexpr int kAutoHideTimer = 444;
    static constexpr int kFadeInTimer = 445;
    static constexpr int kFadeOutTimer = 446;
    static constexpr int kMouseTimer = 447;
    static constexpr int kFadeInMs = 12;
    static constexpr int kMousePollMs = 100;
    static constexpr int kStep = 5;
    static constexpr int kOpaque = 255;

    explicit AlertFade(AlertFadeWindow& window) : m_window(window) {}

    // Places the window and fades it in from 0 to `target` (at once when `fade` is false).
    void ShowAlert(std::uint32_t fadeOutMs, std::uint32_t autoHideMs, std::uint8_t target, bool fade);
    // Fades out after `delayMs`, counted from the end of the fade-in or from when the cursor
    // leaves; nothing when an auto-hide is armed already.
    void StartAutoHide(std::uint32_t delayMs);
    // Stops every timer, forgets the activity and hides the window.
    void HideAlert();
    // A click on the pop-up: hidden at once.
    void Click();
    // The cursor moved over the pop-up.
    void MouseMove();
    void OnTimer(int id);
    // Sets and applies the alpha (0..255).
    void SetAlpha(int alpha);

    int alpha() const { return m_alpha; }
    int target() const { return m_target; }
    std::uint32_t fadeOutMs() const { return m_fadeOutMs; }
    std::uint32_t autoHideMs() const { return m_autoHideMs; }
    bool fading() const { return m_fade; }
    bool mouseOver() const { return m_mouseOver; }
    // Period of timer 446 for the current duration and target; 0 when the target is below one step.
    int fadeOutPeriod() const;

private:
    void stopTimers();
    void fadeInStep();
    void autoHide();
    void fadeOutStep();
    void mousePoll();

    AlertFadeWindow& m_window;
    int m_alpha = 0;
    int m_target = 0;
    std::uint32_t m_fadeOutMs = 0;
    std::uint32_t m_autoHideMs = 0;
    bool m_fade = false;
    bool m_mouseOver = false;
};

} // namespace zxp::enterprise::dialogs
