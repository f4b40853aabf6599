#pragma once
// Work that is meant for the machine's own mount table: installing into the install folder, taking a
// medium away from the desktop. A service that systemd runs gets a mount namespace of its own
// (system folders read-only, a private /tmp, the machine's mounts seen as a slave copy), so a program
// it starts cannot write what the machine lets it write, and an unmount it makes reaches nobody else.
// The machine's namespace is that of the machine's first process (/proc/1/ns/mnt);
// ZENTROX_MACHINE_MOUNT_NAMESPACE names another namespace file for that, as a test's own machine.
#include "platform/WinError.h"

#include <functional>

namespace zxp::platform {

// Runs `work` on a short-lived thread of this process that has entered the machine's mount namespace,
// and waits for it; a program that `work` starts starts there too, while the rest of the process stays
// where it is. The thread keeps this process's credentials, so NoNewPrivileges and the like hold for
// what it starts. Where this process already is in that namespace, or may not even look at it (an
// account other than root), `work` runs right here, as it always did. ERROR_SUCCESS once `work` ran;
// else what kept it out of the namespace (ERROR_ACCESS_DENIED without the right to enter it), and
// then `work` did not run.
[[nodiscard]] win::LSTATUS runInMachineMounts(const std::function<void()>& work);

} // namespace zxp::platform
