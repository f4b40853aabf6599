#pragma once
// The access-control filter's device, served by zxpfsd beside the folder filter's: it records which
// optical drives the detector marked excluded (by driver key) and which processes announced that
// they burn. A mark holds for every user of the machine, so only an administrator sets or clears
// one, as with the folder filter's excluded disks; announcements end with the caller's handle.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "clients/folderfilter/AccessControlProtocol.h"
#include "devices/devicelink/DeviceServer.h"

namespace zxp::folderfilter {

// Driver keys longer than this (in UTF-16 units, without the terminator) are refused.
inline constexpr std::size_t kMaxDriverKey = 512;

class AccessControlService
{
public:
    std::unique_ptr<devicelink::DeviceSession> makeSession(const devicelink::PeerCredentials& peer);

    bool isOpticalExcluded(std::u16string_view driverKey) const;
    std::set<std::u16string> excludedOpticalDrives() const;
    bool isBurning(pid_t pid) const;

private:
    friend class AccessControlSession;
    mutable std::mutex m_lock;
    std::set<std::u16string> m_excluded;
    std::multiset<pid_t> m_burning;
};

} // namespace zxp::folderfilter
