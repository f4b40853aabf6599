#pragma once
// The body of a device service program: serve the device until SIGTERM or SIGINT.
#include "outside/devicelink/DeviceServer.h"

namespace zxp::devicelink {

// Returns the program's exit status.
int runDeviceService(const char* programName, const DeviceServerOptions& options, DeviceServer::SessionFactory factory);

} // namespace zxp::devicelink
