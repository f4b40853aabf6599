#pragma once
// Whether a caller sits at the machine's console: the account of the active session on a local
// seat, as logind records it. Pausing and resuming a disk's conversion is the console user's (the
// progress indicator's) to do besides the administrators'; a remote login, a cron job or another
// account's process is not at the console.
#include <sys/types.h>

#include "platform/account/LoginSeats.h"

#include <filesystem>
#include <optional>

namespace zxp::service {

struct ConsoleFolders
{
    std::filesystem::path seats = platform::kLogindSeats; // logind's seat records
    std::filesystem::path proc = "/proc";
};

// True when the caller's process belongs to the active session of a seat and that session is the
// caller's account's; a process outside any login session (the account's own service manager)
// counts when its account owns a seat's active session. Nothing when this cannot be told (no
// logind seats on the machine): the caller then needs to be an administrator.
std::optional<bool> callerAtConsole(pid_t pid, uid_t uid, const ConsoleFolders& folders = {});

} // namespace zxp::service
