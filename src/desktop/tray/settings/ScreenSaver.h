#pragma once
// Whether the session has a screen saver or screen locker that can end an idle session: a service
// that owns org.freedesktop.ScreenSaver on the session bus, or an X server whose screen-saver
// timeout is not zero. Without either, the "screen saver" inactivity mode has nothing to wait for.
namespace zxp::cpl {

bool screenSaverConfigured();

} // namespace zxp::cpl
