#pragma once
// The state of the lock keys for the Caps Lock and Num Lock indicators of password boxes: read from
// the X server's keyboard extension where there is a display, replaceable in tests.
#include <functional>

namespace zxp::feapi::keys {

struct LockKeyState
{
    bool capsLock = false;
    bool numLock = false;
    bool shiftDown = false;
};

LockKeyState lockKeyState();
// Replaces the source; an empty function puts the display's back.
void setLockKeySource(std::function<LockKeyState()> source);

} // namespace zxp::feapi::keys
