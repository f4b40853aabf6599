#pragma once
// Opening a path that another account named, as that account would: a short-lived child takes the
// account's file-system user, group and supplementary groups and opens the path, so that every
// folder on the way is searched and every link followed with the account's rights, not root's.
// The open file comes back over a socket; nothing else of the child's survives.
#include <sys/types.h>

#include <filesystem>

namespace zxp::platform {

// The descriptor, or -1 with errno set: the open's own error, or EPERM when this process cannot take
// another account's credentials (only root can). `flags` are open(2)'s; O_CLOEXEC is added.
int openAsAccount(uid_t uid, gid_t gid, const std::filesystem::path& path, int flags);

} // namespace zxp::platform
