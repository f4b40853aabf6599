/*
 * Separates a process, or a forked child, from the machine's mount table.
 */
#include "testing/PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "testing/Unprivileged.h"

namespace zxp::testing {

std::string enterPrivateMountNamespace()
{
    // Must come first: changing propagation before unsharing would alter the machine's own mounts.
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    // Without this the new namespace still shares propagation with the machine's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    return {};
}

int runWithPrivateMounts(const std::function<int()>& fn)
{
    // The reason text is dropped here; the parent learns only the status 77.
    return runInChild([&]() -> int { return enterPrivateMountNamespace().empty() ? fn() : kChildSkipped; });
}

} // namespace zxp::testing
