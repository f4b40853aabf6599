#pragma once
// Before an installation the suite's other programs of this session are asked to end, found by
// their windows' titles on the message bus (the titles from their language files where those say
// otherwise). True when the tray program's window has gone.
#include <chrono>
#include <functional>

namespace zxp::updater {

bool CloseSuiteWindows(std::chrono::milliseconds trayWait = std::chrono::milliseconds(250), int trayChecks = 80);

} // namespace zxp::updater
