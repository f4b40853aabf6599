/*
 * Keeps the two callbacks that the host program installs, one that moves it onto the system's root
 * and one that lets go of that root, in a single object guarded by a mutex, and serves the control
 * request that runs the move. A request has to pass the peer check and the folder check before it
 * takes the lock; the move then runs under that lock, while the release is copied out and run
 * without it.
 */
#include "disk/driver/SystemRootRequest.h"

#include <mutex>
#include <string>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/DriverLog.h"
#include "platform/Environment.h"

namespace zxp::fde {

namespace {

struct Adopter
{
    std::mutex lock; // held for the whole move, so that a second request waits for the first
    SystemRootAdopter move;
    SystemRootRelease release;
};

Adopter& adopter()
{
    static Adopter one;
    return one;
}

} // namespace

void SetSystemRootAdopter(SystemRootAdopter move)
{
    Adopter& a = adopter();
    const std::lock_guard guard(a.lock);
    a.move = std::move(move);
}

void SetSystemRootRelease(SystemRootRelease release)
{
    Adopter& a = adopter();
    const std::lock_guard guard(a.lock);
    a.release = std::move(release);
}

void ReleaseSystemRoot()
{
    // Run outside the lock: a stop request holds the request lock that a move takes after this one.
    SystemRootRelease release;
    {
        Adopter& a = adopter();
        const std::lock_guard guard(a.lock);
        release = a.release;
    }
    if (release)
        release();
}

std::uint32_t HandleAdoptSystemRoot(CZXPFDE_Driver&, const kernel::ControlPeer& peer, RequestRecord& record)
{
    if (peer.uid != 0)
        return kResultRefused;
    std::string folder;
    std::size_t at = kAdoptStateFolder;
    for (; at < record.size(); ++at) {
        const char c = static_cast<char>(record.u8(at));
        if (c == '\0')
            break;
        folder.push_back(c);
    }
    // Reaching the end of the record means that no terminator was found. An empty folder passes,
    // because it selects the default folder below.
    if (at >= record.size() || (!folder.empty() && folder.front() != '/'))
        return kResultOutOfRange;
    Adopter& a = adopter();
    const std::lock_guard guard(a.lock);
    if (!a.move)
        return kResultNotServed;
    ZxpFdeLog("Taking up the system's root, machine state in %s\n",
              folder.empty() ? "the usual folder" : folder.c_str());
    return a.move(folder.empty() ? std::filesystem::path(platform::kMachineStateFolder)
                                 : std::filesystem::path(folder));
}

} // namespace zxp::fde
