#pragma once
// WebDAV locks of the served drive, kept in memory for the life of the program so that a lock taken
// on one connection holds on the next. One mutex serialises the operations. A lock lasts the time-out
// its LOCK asked for, bounded, and is dropped once that has passed without a refresh, so a client
// that dies holding a lock does not keep others from the file until the program ends. A lock on a
// folder covers everything below it (depth infinity). Paths are store paths; "/Docs/" and "/Docs"
// name one entry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::roam {

// The longest a lock lasts without a refresh, and what a LOCK gets that asks for "Infinite" or for
// no time-out at all.
inline constexpr std::uint32_t kMaxLockSeconds = 3600;

// The seconds a Timeout field asks for: its first "Second-N" that can be read, at least 1 and at most
// kMaxLockSeconds; kMaxLockSeconds for "Infinite" or an empty or unreadable field.
std::uint32_t LockSecondsFromTimeout(std::string_view field);

struct LockRecord
{
    std::string token; // GUID text, 36 upper-case characters
    std::string owner; // at most kMaxLockOwner bytes
    bool exclusive = false;
    // Shared locks of one entry share its token; each holder's UNLOCK gives up one hold.
    unsigned holders = 1;
    std::uint32_t seconds = kMaxLockSeconds; // the time-out last granted
    std::chrono::steady_clock::time_point expires{};
};

inline constexpr std::size_t kMaxLockOwner = 254;

// A fresh version-4 GUID as "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; empty when the system's
// random source fails.
std::string NewLockToken();

class LockTable
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LockTable(Clock now = &std::chrono::steady_clock::now) : m_now(std::move(now)) {}

    bool FindLock(const std::string& fileName, LockRecord* record = nullptr) const;
    // Granted when the file is free, when both locks are shared, or when ifText names the existing
    // token (the holder refreshing it); owner and token then hold the lock that applies. A free file
    // below a folder whose lock ifText names refreshes that folder's lock. The lock granted or
    // refreshed lasts `seconds` (bounded to kMaxLockSeconds) from now; another shared holder never
    // shortens it.
    bool LockFile(const std::string& fileName, std::string& owner, std::string& token, bool exclusive,
                  const char* ifText, std::uint32_t seconds = kMaxLockSeconds);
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
    // Drops the locks whose time has passed; with m_lock held.
    void dropExpired() const;

    Clock m_now;
    mutable std::mutex m_lock;
    mutable std::map<std::string, LockRecord> m_locks;
};

} // namespace zxp::roam
