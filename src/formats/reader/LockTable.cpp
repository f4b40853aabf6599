/*
 * Grants, refreshes, finds and removes locks in a map keyed by path, with the expiry time kept in
 * each record. Paths pass through keyOf before they reach the map, and parentKey climbs from a key
 * to the root so that a folder's lock can be applied to what lies below it. The public methods
 * take m_lock for their work on the map, and those that read or grant locks first drop the expired
 * ones. LockFile and UnlockFile write to the log while holding m_lock; the log never calls back
 * into the table, and that order must stay so to rule out a deadlock.
 */
#include "formats/reader/LockTable.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "formats/reader/DiagnosticLog.h"
#include "platform/sys/Random.h"

namespace zxp::roam {

std::string NewLockToken()
{
    std::uint8_t b[16];
    if (!platform::fillRandom(b))
        return {};
    // Sets the version digit to 4 and, in the next line, the variant digit to 8, 9, A or B; the
    // other bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

namespace {

// The table's key of a path: without a trailing separator, except for the root itself.
std::string keyOf(const std::string& path)
{
    std::string key = path;
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    return key;
}

// The key of the folder holding key; empty above the top.
std::string parentKey(const std::string& key)
{
    const auto slash = key.rfind('/');
    // Ends the climbing loops: "/a/b" gives "/a", then "/", then empty. A key without a slash has
    // no parent either.
    if (slash == std::string::npos || key == "/")
        return {};
    return slash == 0 ? std::string("/") : key.substr(0, slash);
}

bool below(const std::string& key, const std::string& folder)
{
    if (folder == "/")
        return key.size() > 1 && key.starts_with('/');
    // The slash check keeps "/Docs2" from counting as below "/Docs". A key is never below itself,
    // since it must be longer than the folder.
    return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

bool namesToken(const char* ifText, const std::string& token)
{
    // The closing bracket belongs to the search, so a token matches only as a whole; its case must
    // match too.
    return ifText != nullptr &&
           std::string_view(ifText).find("<opaquelocktoken:" + token + ">") != std::string_view::npos;
}

} // namespace

std::uint32_t LockSecondsFromTimeout(std::string_view field)
{
    // "Infinite, Second-4100000000": the first time-out that is a number of seconds counts.
    constexpr std::string_view kSecond = "Second-";
    for (std::size_t at = 0; at < field.size();) {
        const std::size_t end = std::min(field.find(',', at), field.size());
        std::string_view part = field.substr(at, end - at);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
            part.remove_prefix(1);
        // The size test comes first, so the comparison stays inside the field, which need not end
        // in a null byte.
        if (part.size() > kSecond.size() && ::strncasecmp(part.data(), kSecond.data(), kSecond.size()) == 0) {
            std::uint64_t value = 0;
            std::size_t digits = 0;
            for (const char c : part.substr(kSecond.size())) {
                if (c < '0' || c > '9')
                    break;
                // Capping at each digit prevents overflow however long the number is: 4100000000
                // passes 410, becomes 3600 at the next digit and stays there.
                value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(c - '0'), kMaxLockSeconds);
                ++digits;
            }
            // "Second-0" gives 1 second; "Second-" followed by no digit is passed over and the
            // next part is tried.
            if (digits > 0)
                return static_cast<std::uint32_t>(std::max<std::uint64_t>(value, 1));
        }
        at = end + 1;
    }
    return kMaxLockSeconds;
}

void LockTable::dropExpired() const
{
    const auto now = m_now();
    // A lock is already gone at the very moment it expires, not just after it.
    std::erase_if(m_locks, [&](const auto& entry) { return entry.second.expires <= now; });
}

bool LockTable::FindLock(const std::string& fileName, LockRecord* record) const
{
    std::lock_guard lock(m_lock);
    dropExpired();
    const auto it = m_locks.find(keyOf(fileName));
    if (it == m_locks.end())
        return false;
    if (record != nullptr)
        *record = it->second;
    return true;
}

bool LockTable::LockFile(const std::string& fileName, std::string& owner, std::string& token, bool exclusive,
                         const char* ifText, std::uint32_t seconds)
{
    auto& log = AppLog();
    log.Log("CZentroxRoamApp::LockFile In\n");
    log.Log("fileName = %s\n", fileName.c_str());
    log.Log("lockOwner = %s\n", owner.c_str());
    log.Log("exclusiveLock = %d\n", exclusive ? 1 : 0);
    bool granted = false;
    const std::string key = keyOf(fileName);
    seconds = std::clamp<std::uint32_t>(seconds, 1, kMaxLockSeconds);
    {
        std::lock_guard lock(m_lock);
        dropExpired();
        const auto until = m_now() + std::chrono::seconds(seconds);
        LockRecord* folderLock = nullptr;
        // Climbs to the nearest folder whose lock the caller names. The pointer stays valid
        // because m_lock is held and nothing is erased before its use.
        for (std::string folder = parentKey(key); !folder.empty() && folderLock == nullptr;
             folder = parentKey(folder)) {
            if (const auto it = m_locks.find(folder); it != m_locks.end() && namesToken(ifText, it->second.token))
                folderLock = &it->second;
        }
        if (const auto it = m_locks.find(key); it != m_locks.end()) {
            log.Log("file is already locked\n");
            const bool refresh = namesToken(ifText, it->second.token);
            // Naming the token grants the request whatever kind of lock was asked for; without it,
            // both the held and the requested lock must be shared.
            granted = refresh || (!exclusive && !it->second.exclusive);
            // A refresh adds no hold, since the same holder will send only one unlock for it.
            if (granted && !refresh)
                ++it->second.holders;
            if (granted) {
                owner = it->second.owner;
                token = it->second.token;
                // With 600 seconds left, another shared holder asking for 60 changes nothing,
                // while a refresh asking for 60 does shorten the lock.
                if (refresh || until > it->second.expires) {
                    it->second.expires = until;
                    it->second.seconds = seconds;
                }
            }
        } else if (folderLock != nullptr) {
            log.Log("refreshing the lock of a folder above\n");
            owner = folderLock->owner;
            token = folderLock->token;
            // The folder's own record is extended and no entry is made for the file, so the
            // returned token is the folder's.
            folderLock->expires = until;
            folderLock->seconds = seconds;
            granted = true;
        } else {
            log.Log("file is not locked\n");
            std::string fresh = NewLockToken();
            // Without a token nothing is stored, the request is refused, and the caller's owner
            // and token stay unchanged.
            if (!fresh.empty()) {
                // Only the stored owner is cut to kMaxLockOwner bytes; the caller's text keeps its
                // full length.
                LockRecord record{fresh, owner.substr(0, kMaxLockOwner), exclusive, 1, seconds, until};
                token = fresh;
                log.Log("guid = %s\n", token.c_str());
                m_locks.emplace(key, std::move(record));
                granted = true;
            }
        }
    }
    log.Log("CZentroxRoamApp::LockFile returning %d\n", granted ? 1 : 0);
    return granted;
}

bool LockTable::UnlockFile(const std::string& fileName, const char* token)
{
    auto& log = AppLog();
    log.Log("CZentroxRoamApp::UnlockFile in\n");
    log.Log("file = %s\n", fileName.c_str());
    log.Log("guid = %s\n", token != nullptr ? token : "null");
    bool removed = false;
    {
        std::lock_guard lock(m_lock);
        dropExpired();
        const std::string key = keyOf(fileName);
        // Without a token the whole entry goes, however many shared holders it has, and folders
        // above are not searched.
        if (token == nullptr) {
            removed = m_locks.erase(key) > 0;
            log.Log(removed ? "guid not passed, removing\n" : "guid NOT found!\n");
        } else {
            for (std::string at = key; !at.empty() && !removed; at = parentKey(at)) {
                const auto it = m_locks.find(at);
                if (it != m_locks.end() && ::strcasecmp(token, it->second.token.c_str()) == 0) {
                    log.Log("guid match, removing\n");
                    // With two shared holders the first unlock takes the count from 2 to 1 and
                    // reports success, yet the entry remains until the second.
                    if (--it->second.holders == 0)
                        m_locks.erase(it);
                    removed = true;
                }
            }
            if (!removed)
                log.Log("guid doesn't match!!\n");
        }
    }
    log.Log("CZentroxRoamApp::UnlockFile returning %d\n", removed ? 1 : 0);
    return removed;
}

std::vector<LockRecord> LockTable::LocksCovering(const std::string& fileName, bool members) const
{
    std::vector<LockRecord> covering;
    const std::string key = keyOf(fileName);
    std::lock_guard lock(m_lock);
    dropExpired();
    // The file's own lock comes first in the result, then those above it from nearest to farthest.
    for (std::string at = key; !at.empty(); at = parentKey(at)) {
        if (const auto it = m_locks.find(at); it != m_locks.end())
            covering.push_back(it->second);
    }
    if (members) {
        for (const auto& [path, record] : m_locks) {
            if (below(path, key))
                covering.push_back(record);
        }
    }
    return covering;
}

void LockTable::RemoveLocks(const std::string& fileName)
{
    const std::string key = keyOf(fileName);
    std::lock_guard lock(m_lock);
    // Locks on folders above stay, because they cover more than this path.
    std::erase_if(m_locks, [&](const auto& entry) { return entry.first == key || below(entry.first, key); });
}

} // namespace zxp::roam
