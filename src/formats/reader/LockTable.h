#pragma once
// WebDAV locks of the served drive, kept in memory for the life of the program so that a lock taken
// on one connection holds on the next. One mutex serialises the operations; a lock has no time-out,
// as the redirector that takes them expects. A lock on a folder covers everything below it (depth
// infinity). Paths are store paths; "/Docs/" and "/Docs" name one entry.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zxp::roam {

struct LockRecord
{
    std::string token; // GUID text, 36 upper-case characters
    std::string owner; // at most kMaxLockOwner bytes
    bool exclusive = false;
    // Shared locks of one entry share its token; each holder's UNLOCK gives up one hold.
    unsigned holders = 1;
};

inline constexpr std::size_t kMaxLockOwner = 254;

// A fresh version-4 GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; empty when the system's
// random source fails.
std::string NewLockToken();

class LockTable
{
public:
    bool FindLock(const std::string& fileName, LockRecord* record = nullptr) const;
    // Granted when the file is free, when both locks are shared, or when ifText names the existing
    // token (the holder refreshing it); owner and token then hold the lock that applies. A free file
    // below a folder whose lock ifText names refreshes that folder's lock.
    bool LockFile(const std::string& fileName, std::string& owner, std::string& token, bool exclusive,
                  const char* ifText);
    // Removes the lock that token names ignoring case, held on the file or on a folder above it
    // (a shared lock once its last holder has gone); without a token, the file's own lock. False
    // when no such lock was held.
    bool UnlockFile(const std::string& fileName, const char* token);
    // The locks that bind a change of the file: its own and those of the folders above it, and with
    // members also those of every entry below it.
    std::vector<LockRecord> LocksCovering(const std::string& fileName, bool members) const;
    // Forgets the locks of the file and of every entry below it (it was deleted or moved away).
    void RemoveLocks(const std::string& fileName);

private:
    mutable std::mutex m_lock;
    std::map<std::string, LockRecord> m_locks;
};

} // namespace zxp::roam
