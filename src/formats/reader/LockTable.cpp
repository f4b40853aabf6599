#include "formats/reader/LockTable.h"

#include <cstdio>
#include <strings.h>
#include <sys/random.h>

#include "formats/reader/DiagnosticLog.h"

namespace zxp::roam {

std::string NewLockToken()
{
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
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
    if (slash == std::string::npos || key == "/")
        return {};
    return slash == 0 ? std::string("/") : key.substr(0, slash);
}

bool below(const std::string& key, const std::string& folder)
{
    if (folder == "/")
        return key.size() > 1 && key.starts_with('/');
    return key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/';
}

bool namesToken(const char* ifText, const std::string& token)
{
    return ifText != nullptr &&
           std::string_view(ifText).find("<opaquelocktoken:" + token + ">") != std::string_view::npos;
}

} // namespace

bool LockTable::FindLock(const std::string& fileName, LockRecord* record) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_locks.find(keyOf(fileName));
    if (it == m_locks.end())
        return false;
    if (record != nullptr)
        *record = it->second;
    return true;
}

bool LockTable::LockFile(const std::string& fileName, std::string& owner, std::string& token, bool exclusive,
                         const char* ifText)
{
    auto& log = AppLog();
    log.Log("CZentroxRoamApp::LockFile In\n");
    log.Log("fileName = %s\n", fileName.c_str());
    log.Log("lockOwner = %s\n", owner.c_str());
    log.Log("exclusiveLock = %d\n", exclusive ? 1 : 0);
    bool granted = false;
    const std::string key = keyOf(fileName);
    {
        std::lock_guard lock(m_lock);
        const LockRecord* folderLock = nullptr;
        for (std::string folder = parentKey(key); !folder.empty() && folderLock == nullptr;
             folder = parentKey(folder)) {
            if (const auto it = m_locks.find(folder); it != m_locks.end() && namesToken(ifText, it->second.token))
                folderLock = &it->second;
        }
        if (const auto it = m_locks.find(key); it != m_locks.end()) {
            log.Log("file is already locked\n");
            const bool refresh = namesToken(ifText, it->second.token);
            granted = refresh || (!exclusive && !it->second.exclusive);
            if (granted && !refresh)
                ++it->second.holders;
            if (granted) {
                owner = it->second.owner;
                token = it->second.token;
            }
        } else if (folderLock != nullptr) {
            log.Log("refreshing the lock of a folder above\n");
            owner = folderLock->owner;
            token = folderLock->token;
            granted = true;
        } else {
            log.Log("file is not locked\n");
            std::string fresh = NewLockToken();
            if (!fresh.empty()) {
                LockRecord record{fresh, owner.substr(0, kMaxLockOwner), exclusive};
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
        const std::string key = keyOf(fileName);
        if (token == nullptr) {
            removed = m_locks.erase(key) > 0;
            log.Log(removed ? "guid not passed, removing\n" : "guid NOT found!\n");
        } else {
            for (std::string at = key; !at.empty() && !removed; at = parentKey(at)) {
                const auto it = m_locks.find(at);
                if (it != m_locks.end() && ::strcasecmp(token, it->second.token.c_str()) == 0) {
                    log.Log("guid match, removing\n");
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
    std::erase_if(m_locks, [&](const auto& entry) { return entry.first == key || below(entry.first, key); });
}

} // namespace zxp::roam
