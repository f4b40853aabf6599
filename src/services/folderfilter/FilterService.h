#pragma once
// The folder-encryption filter service, first stage: every control request is answered as its
// callers expect, processes register by their own kernel-reported identity, and drive blocks
// live on the drives. Showing folder contents decrypted (the overlay) comes later and will ask
// this service who is registered.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/devicelink/DeviceServer.h"

namespace zxp::folderfilter {

class FilterService
{
public:
    FilterService();

    std::unique_ptr<devicelink::DeviceSession> makeSession(const devicelink::PeerCredentials& peer);

    // What the service knows, for the overlay and for tests.
    bool isRegistered(pid_t pid) const;
    bool isAnnounced(pid_t pid) const;
    bool hasDiskAccessOverride(pid_t pid, std::uint32_t disk) const;
    bool isDiskExcluded(std::uint32_t disk) const;
    std::set<std::uint32_t> excludedDisks() const;
    bool isEspProtected() const;
    std::vector<std::string> recentPathNotices() const;

private:
    friend class FilterSession;
    struct Registration
    {
        uid_t uid = 0;
        unsigned count = 0;
    };

    mutable std::mutex m_lock;
    std::map<pid_t, Registration> m_registrations;
    std::set<pid_t> m_announced;
    std::map<pid_t, std::set<std::uint32_t>> m_overrides;
    std::set<std::uint32_t> m_excludedDisks;
    bool m_espProtected = true;
    std::vector<std::string> m_pathNotices; // the most recent ones
};

} // namespace zxp::folderfilter
