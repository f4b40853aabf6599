#pragma once
// The indicator's icon in the desktop's notification area: icons 202 and 201 of the graphics
// assets, tips and balloons as desktop notifications. A click on the icon or on one of its
// notifications, and a notification's time-out, come back as tray events.
#include <QDBusConnection>

#include <memory>

#include "disk/progress/ui/LibraryHost.h"

namespace zxp::epic {

// `events` must outlive the tray.
std::unique_ptr<TrayPort> makeDesktopTray(LibraryHostEvents& events,
                                          QDBusConnection bus = QDBusConnection::sessionBus());

} // namespace zxp::epic
