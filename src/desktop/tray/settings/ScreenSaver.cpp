/*
 * Finds out whether the session has a screen saver that can start: the session bus is asked first,
 * and the X server's timeout is read only when the bus has no such service.
 */
#include "desktop/tray/settings/ScreenSaver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include <X11/Xlib.h>

#include <cstdlib>

namespace zxp::cpl {
namespace {

bool busHasScreenSaver()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return false;
    const auto reply = bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.ScreenSaver"));
    // A failed query counts as no service, so the X server is still asked.
    return reply.isValid() && reply.value();
}

bool xScreenSaverTimesOut()
{
    // Only the X display the windows run on counts; a display name alone may point nowhere.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return false;
    // A connection of its own, closed again before the result is returned.
    Display* display = XOpenDisplay(name);
    if (display == nullptr)
        return false;
    int timeout = 0, interval = 0, blanking = 0, exposures = 0;
    XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
    XCloseDisplay(display);
    // In X a timeout of 0 means the screen saver is switched off.
    return timeout > 0;
}

} // namespace

bool screenSaverConfigured()
{
    return busHasScreenSaver() || xScreenSaverTimesOut();
}

} // namespace zxp::cpl
