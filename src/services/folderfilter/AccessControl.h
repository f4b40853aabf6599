#pragma once
// The access-control filter's device, served by zxpfsd beside the folder filter's: it records which
// optical drives the detector marked excluded (by driver key) and which processes announced that
// they burn. A mark holds for every user of the machine, so only an administrator sets or clears
// one, as with the folder filter's excluded disks; announcements end with the caller's handle, or
// with the process that made the connection when its handle lives on in another.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "clients/folderfilter/AccessControlProtocol.h"
#include "devices/devicelink/DeviceServer.h"

namespace zxp::folderfilter {

// Driver keys longer than this (in UTF-16 units, without the terminator) are refused.
inline constexpr std::size_t kMaxDriverKey = 512;
// Burns announced and not yet ended that the device keeps for one account's processes, and for all
// accounts': the optical program announces each burn it starts once, so these lie far beyond what
// it needs, and an account that calls on without end is refused past them.
inline constexpr unsigned kMaxBurnsPerAccount = 64;
inline constexpr unsigned kMaxBurns = 1024;

class AccessControlService
{
public:
    std::unique_ptr<devicelink::DeviceSession> makeSession(const devicelink::PeerCredentials& peer);

    bool isOpticalExcluded(std::u16string_view driverKey) const;
    std::set<std::u16string> excludedOpticalDrives() const;
    bool isBurning(pid_t pid) const;

private:
    friend class AccessControlSession;

    // The burns one connection announced, for the process that made it.
    struct Announcer
    {
        pid_t pid = 0;
        uid_t uid = 0;
        std::uint64_t started = 0; // the process's start time, which a later one of its number lacks
        unsigned burns = 0;
    };
    // Under m_lock.
    unsigned burnsHeld(std::optional<uid_t> uid) const;
    void forgetEnded(std::optional<uid_t> uid);

    mutable std::mutex m_lock;
    std::set<std::u16string> m_excluded;
    std::map<std::uint64_t, Announcer> m_announcers; // by connection
    std::uint64_t m_connections = 0;
};

} // namespace zxp::folderfilter
