#pragma once
// A pre-boot user changed by an administrator: the 188-byte request of the enterprise client and
// the settings dialogs, turned into the driver host's modify request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "clients/service/ServiceProtocol.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

// Applies the request. The digest the user ends up with is the one at 44 when that field is not
// all zero, else the 20 bytes at 76. Only with a digest at 76 alone (the user confirming the
// password they have) can the host open the user's block: then everything the request does not
// name keeps its current value. A new password makes the host write the user's block afresh, so
// the request must name rights, retries and uses (0xC0010002 otherwise: the service cannot read
// the current ones, and dropping them would silently unlock the user). On success `accepted`
// holds the digest now in force.
std::uint32_t fdeAdminModifyUser(FdeControl& control, std::span<const std::uint8_t, kUserModifyRequestSize> request,
                                 std::array<std::uint8_t, 20>& accepted);

} // namespace zxp::service
