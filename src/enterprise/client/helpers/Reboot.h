#pragma once
// Restarting the workstation for the enterprise client's reboot prompts: logind on the system bus
// says whether this session may reboot and carries it out, with polkit deciding an interactive
// challenge.
#include <QDBusConnection>

#include <cstdint>

namespace zxp::enterprise {

// Non-zero when the reboot was accepted; 0 when logind answers CanReboot with "no" or "na" (the
// privilege is not held), cannot be reached, or refuses the Reboot call.
std::uint32_t RebootWorkstation();
// The same over a given bus connection.
std::uint32_t RebootWorkstation(const QDBusConnection& bus);

} // namespace zxp::enterprise
