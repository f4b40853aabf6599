#pragma once
// The user's programs ask the overlay daemon through here; the daemon is started on demand, as
// the token library starts its agent.
#include <cstdint>
#include <string>

namespace zxp::folderfilter::overlay {

// The request's answer (0 or an errno value); EHOSTUNREACH when the daemon cannot be reached or
// started. `mayStart` false asks only a daemon that already runs.
int overlayRequest(std::uint32_t code, const std::string& first, const std::string& second = {}, bool mayStart = true);

} // namespace zxp::folderfilter::overlay
