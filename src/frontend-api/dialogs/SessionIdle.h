#pragma once
// Where the session's idle time comes from on this system: the X server's screen-saver extension
// when the session has an X display, else the login manager's idle hint over the system bus, else
// nothing (idle time unknown, no screen saver).
#include "frontend-api/dialogs/DialogExports.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace zxp::feapi::dialogs {

// The login manager's idle time: 0 while the session is not idle, else the time since it became
// idle (microsecond clock readings of the same monotonic clock), at most 0xFFFFFFFF ms.
std::optional<std::uint32_t> logindIdleMilliseconds(bool idleHint, std::uint64_t idleSinceUs, std::uint64_t nowUs);

// The first source that can answer in this session.
std::unique_ptr<SessionIdleSource> makeSessionIdleSource();

} // namespace zxp::feapi::dialogs
