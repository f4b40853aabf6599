#pragma once
// The working dialog itself: one small wait window per process with an animation and a line of
// text, shared by nested users through a reference count.
//
// The window lives on the GUI thread, the one Qt allows widgets on. The exports may be called from
// any thread: on the GUI thread they act at once; from another thread each call is carried to the
// GUI thread and waits there until it has been applied, so the GUI thread stays free to paint and
// animate while the caller's thread does its long work. The GUI thread must therefore never wait
// for a thread that is inside these calls. Without a QApplication no window can be made.
#include "ui/WindowHandle.h"

#include <cstdint>

namespace zxp::maf {

// The dialog's resource id and its controls.
inline constexpr std::uint32_t kWorkingDialogId = 161;
inline constexpr int kWorkingBitmapId = 1000;
inline constexpr int kWorkingTextId = 1001;
inline constexpr int kWorkingAnimationId = 1003;
// The private message that carries a new text (lParam: the NUL-terminated UTF-16 text).
inline constexpr std::uint32_t kWorkingSetTextMessage = 1025;
// The graphics-asset bundle's bitmap and animation that the dialog shows.
inline constexpr std::uint32_t kWorkingBitmapAsset = 155;
inline constexpr std::uint32_t kWorkingAnimationAsset = 101;
// The time between two frames of the animation.
inline constexpr int kWorkingFrameMilliseconds = 100;

// 0 when the dialog is up (a new one, or one more reference to the one shown); 0xC01E0001 when
// no window can be made here. A null text keeps the current one.
std::uint32_t showWorkingDialog(WindowHandle owner, const char16_t* text);
// Drops one reference; the last one closes the window. Nothing happens when none is shown.
void killWorkingDialog();
// The window, or null when none is shown.
WindowHandle workingDialogWindow();
// Hides the window (while a question is up) or shows it again; nothing when none is shown.
void showWorkingDialogWindow(bool shown);
// Sets the text when a window is shown: the window's answer (0), or 0 when there is none. A null
// text changes nothing.
std::intptr_t setWorkingMessage(const char16_t* text);
// The current reference count and text (for tests and the gallery).
int workingDialogReferences();

} // namespace zxp::maf
