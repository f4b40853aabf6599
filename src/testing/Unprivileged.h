#pragma once
// Runs a piece of a test as an ordinary user, so that permission checks and "another local user"
// paths are exercised even when the tests run as root, as they do in CI.
#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace zxp::testing {

struct UnprivilegedIdentity
{
    uid_t uid;
    gid_t gid;
};

// The user a child becomes: the calling user when it is not root, otherwise nobody (65534).
UnprivilegedIdentity unprivilegedIdentity();

// Forks and runs fn in the child, whose return value (0..255) becomes the child's exit status.
// Returns that status, 128 + the signal when the child was killed, or -1 when it could not be
// started (or fn threw, or returned 255). Assertions inside fn do not reach the parent's test.
int runInChild(const std::function<int()>& fn);

// Forks; the child drops its supplementary groups, group and user (when root) and runs fn, whose
// return value (0..255) becomes the child's exit status. Returns that status, 128 + the signal
// when the child was killed, or -1 when it could not be started or could not drop privileges.
// Assertions inside fn do not reach the parent's test: report through the return value.
int runUnprivileged(const std::function<int()>& fn);

// Lets the unprivileged identity reach path: every folder from the root down gains search
// permission for others, and path itself is handed to that user (recursively for a folder).
void grantUnprivilegedAccess(const std::filesystem::path& path);

} // namespace zxp::testing
