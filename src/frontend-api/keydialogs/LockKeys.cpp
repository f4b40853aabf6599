/*
 * Reports Caps Lock, Num Lock and Shift, from a replacement source if one is set and otherwise
 * from Qt and the X server.
 */
#include "frontend-api/keydialogs/LockKeys.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>

#include <cstdlib>
#include <mutex>

namespace zxp::feapi::keys {

namespace {

std::mutex g_mutex;
std::function<LockKeyState()> g_source;

LockKeyState fromDisplay()
{
    LockKeyState s;
    s.shiftDown = (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) != 0;
    // Without a display only the Shift state is filled in; both locks stay false.
    if (std::getenv("DISPLAY") == nullptr)
        return s;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return s;
    unsigned state = 0;
    if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success) {
        // The core keyboard's usual indicator order: Caps Lock first, Num Lock second.
        s.capsLock = (state & 0x1u) != 0;
        s.numLock = (state & 0x2u) != 0;
    }
    XCloseDisplay(display);
    return s;
}

} // namespace

LockKeyState lockKeyState()
{
    std::function<LockKeyState()> source;
    {
        // The source is copied under the lock and called after it is released, so a source may
        // itself call setLockKeySource without deadlocking.
        std::lock_guard lock(g_mutex);
        source = g_source;
    }
    return source ? source() : fromDisplay();
}

void setLockKeySource(std::function<LockKeyState()> source)
{
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
}

} // namespace zxp::feapi::keys
