#pragma once
// The progress indicator bound to the libraries: the service client, the front end, the machine
// settings, the disk model, the desktop's tray and message boxes, and the session's window bus.
#include <functional>
#include <memory>

#include "disk/progress/AutoStart.h"
#include "disk/progress/ui/EpicHost.h"

namespace zxp::epic {

struct LibraryHostEvents
{
    std::function<void(TrayEvent)> tray;
    // A tray host appeared (again): the icon is put back.
    std::function<void()> trayHostAppeared;
};

std::unique_ptr<EpicHost> makeLibraryHost(LibraryHostEvents events);
// The automatic start's calls: the service client, the keyboard-layout and language libraries.
std::unique_ptr<AutoStartCalls> makeLibraryAutoStartCalls();

} // namespace zxp::epic
