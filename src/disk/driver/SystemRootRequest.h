#pragma once
// The request that hands a host the boot started over to the system (IOCTL_ZXPFDE_ADOPTSYSTEMROOT).
// The boot's host runs in the initramfs, which the switch to the system's root leaves empty under it,
// with its machine state in a private folder under /run: every path it opens resolves there until the
// system's service asks it to take up the system's root and state. The driver checks the peer and the
// record; the host program does the move itself, because only it holds what the move touches (its
// loader placement, its watches).
#include <cstdint>
#include <filesystem>
#include <functional>

#include "clients/fdecontrol/RequestRecord.h"
#include "devices/kernel/ControlDevice.h"

namespace zxp::fde {

class CZXPFDE_Driver;

// The host's move into the system: answers a result code. `stateFolder` is the system's machine state
// folder, absolute, as seen from the system's root.
using SystemRootAdopter = std::function<std::uint32_t(const std::filesystem::path& stateFolder)>;

// Installs the host's move (null: none, requests are not served). Clearing waits for a move in
// progress, so what the move uses may go right after.
void SetSystemRootAdopter(SystemRootAdopter adopter);

// The host's letting go of the system's root as the machine goes down: nothing of it stays open for
// writing there, so that the root can be remounted read-only at the end of the shutdown while the
// host still serves it.
using SystemRootRelease = std::function<void()>;
void SetSystemRootRelease(SystemRootRelease release);
// Runs the release, if one is installed (after the move, when there is anything to let go of).
void ReleaseSystemRoot();

// Served to root alone: the account a host runs as in tests is privileged but must not move a root
// host's files. A relative or over-long folder is refused.
std::uint32_t HandleAdoptSystemRoot(CZXPFDE_Driver& context, const kernel::ControlPeer& peer, RequestRecord& record);

} // namespace zxp::fde
