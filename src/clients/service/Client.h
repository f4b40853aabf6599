#pragma once
// The library's side of the service socket: one handle per process, opened on first use and again
// after the service restarted; calls from several threads take turns on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "clients/service/ServiceProtocol.h"

namespace zxp::service {

// Sends one request. Returns the call's result: the service's, kServiceNotRunning when it could not
// be reached, or a failure code when it refused the request. `outputs` gets the answer after the
// result (empty unless the request was answered).
std::uint32_t callService(Op op, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& outputs);

// True when the service answers.
bool serviceAnswers();

// The service manager's state of the zxpsrv unit (1 stopped, 2 start pending, 3 stop pending,
// 4 running), when systemd runs this machine and knows the unit; nothing otherwise.
std::optional<std::uint32_t> unitState();

// How long ZXPCOMM_WaitForServiceStart waits (180 s unless a test says otherwise).
__attribute__((visibility("default"))) void setServiceStartWait(std::chrono::milliseconds limit);
std::chrono::milliseconds serviceStartWait();

} // namespace zxp::service
