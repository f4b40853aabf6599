#pragma once
// WebDAV locks of the served drive, kept in memory for the life of the program so that a lock taken
// on one connection holds on the next. One mutex serialises the three operations; a lock has no
// time-out, as the redirector that takes them expects.
#include <map>
#include <mutex>
#include <string>

namespace zxp::roam {

struct LockRecord
{
    std::string token; // GUID text, 36 upper-case characters
    std::string owner; // at most kMaxLockOwner bytes
    bool exclusive = false;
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
    // token (the holder refreshing it); owner and token then hold the lock that applies.
    bool LockFile(const std::string& fileName, std::string& owner, std::string& token, bool exclusive,
                  const char* ifText);
    // Removes the file's lock when token matches it ignoring case, or when no token is given.
    void UnlockFile(const std::string& fileName, const char* token);

private:
    mutable std::mutex m_lock;
    std::map<std::string, LockRecord> m_locks;
};

} // namespace zxp::roam
