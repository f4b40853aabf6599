#pragma once
// The body of a device service program: serve the device until SIGTERM or SIGINT.
#include <csignal>
#include <string_view>

#include "devices/devicelink/DeviceServer.h"

namespace zxp::devicelink {

// Blocks SIGTERM and SIGINT in the calling thread and returns them, for a sigwait of the main
// thread. Called before the program starts any thread (threads inherit the mask): a stop signal that
// a thread without the block took would end the process at once, past its clean stop.
sigset_t blockStopSignals();

// Blocks the stop signals (above), serves, and returns the program's exit status. Once the device
// is served, a service manager that started the program with a notification socket is told so
// (READY=1), and again when the stop begins.
int runDeviceService(const char* programName, const DeviceServerOptions& options, DeviceServer::SessionFactory factory);

// Sends one state line to the service manager's notification socket named by NOTIFY_SOCKET (a
// path, or an abstract name after '@'). False when there is none or it could not be reached.
bool notifyServiceManager(std::string_view state);

} // namespace zxp::devicelink
