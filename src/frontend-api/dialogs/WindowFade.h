#pragma once
// Windows that blend in and out: the splash screen and the About box. Where the windowing system
// cannot make a window translucent (the offscreen and minimal platforms) windows simply show and
// hide, as on desktops without the animation.
#include <QWidget>

#include <optional>

namespace zxp::feapi::dialogs {

inline constexpr int kFadeInMs = 500;
inline constexpr int kFadeOutMs = 200;

bool windowFadeAvailable();
// Tests: force the answer (nullopt: the platform's again).
void setWindowFadeForTesting(std::optional<bool> available);

// Shows the window and blends it in over `milliseconds` without waiting.
void fadeIn(QWidget* window, int milliseconds, bool activate);
// Blends the window out over `milliseconds`, waiting for it, then hides it.
void fadeOut(QWidget* window, int milliseconds);

} // namespace zxp::feapi::dialogs
