#pragma once
// Folders a daemon makes for others to reach: their modes are what the caller names, never what the
// umask of whoever started the daemon leaves of them (systemd units run under UMask=0077).
#include <filesystem>
#include <sys/types.h>
#include <system_error>

namespace zxp {

// Makes `folder` and whatever of its parents is missing. Each parent made here is 0755, so that what
// lies below it is reached as far as its own mode allows; `folder` gets `mode` whether it was made now
// or found (when it is this account's own), unless it is no folder (a link, or a file), which is
// refused with ENOTDIR.
std::error_code makeFolders(const std::filesystem::path& folder, mode_t mode);

// The process's umask, read without changing it (umask() would change it for every thread at once
// while it is read); 022 where the system does not tell it.
mode_t currentUmask();

} // namespace zxp
