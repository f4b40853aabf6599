/*
 * Runs a function in a forked child, if need be after giving up root, and carries its result back
 * as an exit status. Changes the child makes to memory are lost to the parent. Files the child
 * needs are opened to it beforehand with grantUnprivilegedAccess, which relies on the same
 * identity as runUnprivileged.
 */
#include "testing/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

namespace zxp::testing {
namespace fs = std::filesystem;

UnprivilegedIdentity unprivilegedIdentity()
{
    if (::geteuid() != 0)
        return {::geteuid(), ::getegid()};
    return {65534, 65534};
}

int runInChild(const std::function<int()>& fn)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // 255 is reserved for failure: fn returning -1 is masked to 255 and comes back as -1. An
        // exception gives 254, returned unchanged.
        int rc = 255;
        try {
            rc = fn();
        } catch (...) {
            rc = 254;
        }
        ::_exit(rc & 0xFF);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    const int rc = WEXITSTATUS(status);
    return rc == 255 ? -1 : rc;
}

int runUnprivileged(const std::function<int()>& fn)
{
    const UnprivilegedIdentity who = unprivilegedIdentity();
    return runInChild([&]() -> int {
        if (::geteuid() == 0) {
            // The user goes last: without root, the groups could no longer be changed.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
                ::setresuid(who.uid, who.uid, who.uid) != 0)
                return 255;
        }
        return fn();
    });
}

void grantUnprivilegedAccess(const fs::path& path)
{
    const UnprivilegedIdentity who = unprivilegedIdentity();
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    for (fs::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add, ec);
        // The root is its own parent, so the loop would never end without this.
        if (p == p.root_path())
            break;
    }
    if (::geteuid() != 0)
        return;
    // A path left to root makes the unprivileged side fail far from here: name it where it happened.
    const auto hand = [&](const fs::path& p) {
        if (::lchown(p.c_str(), who.uid, who.gid) != 0)
            std::fprintf(stderr, "grantUnprivilegedAccess: lchown %s: %s\n", p.c_str(), std::strerror(errno));
    };
    hand(absolute);
    // A link to a folder is handed over itself, but its target is not walked.
    if (fs::is_directory(absolute, ec) && !fs::is_symlink(absolute, ec)) {
        for (const auto& entry : fs::recursive_directory_iterator(absolute, ec))
            hand(entry.path());
    }
}

} // namespace zxp::testing
