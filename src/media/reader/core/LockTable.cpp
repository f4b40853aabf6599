/*
 * Grants, looks up and removes locks held in a map with one record per file name. A request for a
 * free name stores a new record under a random token; a granted request for a taken name only
 * copies out the stored owner and token, so the first record stays as it was until UnlockFile
 * erases it. The map is touched only under m_lock, and callers get copies, not references.
 */
#include "media/reader/core/LockTable.h"

#include <cstdio>
#include <strings.h>
#include <sys/random.h>

#include "media/reader/core/DiagnosticLog.h"

namespace zxp::roam {

// getrandom may deliver fewer bytes than asked for, so the loop continues where the last call
// stopped; an error gives up with an empty string.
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
    // Fixes the version and variant bits and leaves the rest random: 0xAB becomes 0x4B here, and
    // 0xFF becomes 0xBF in the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool LockTable::FindLock(const std::string& fileName, LockRecord* record) const
{
    std::lock_guard lock(m_lock);
    const auto it = m_locks.find(fileName);
    if (it == m_locks.end())
        return false;
    // Copied while the mutex is held, as another thread may erase the entry right after.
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
    {
        std::lock_guard lock(m_lock);
        if (const auto it = m_locks.find(fileName); it != m_locks.end()) {
            log.Log("file is already locked\n");
            granted = !exclusive && !it->second.exclusive;
            // The angle brackets make the whole token match, not just a part of it.
            if (ifText != nullptr &&
                std::string_view(ifText).find("<opaquelocktoken:" + it->second.token + ">") != std::string_view::npos)
                granted = true;
            // On refusal, owner and token keep what the caller passed in.
            if (granted) {
                owner = it->second.owner;
                token = it->second.token;
            }
        } else {
            log.Log("file is not locked\n");
            std::string fresh = NewLockToken();
            // Without a token nothing is stored and the lock is refused.
            if (!fresh.empty()) {
                // Only the stored owner is cut to length; the caller's string stays whole.
                LockRecord record{fresh, owner.substr(0, kMaxLockOwner), exclusive};
                token = fresh;
                log.Log("guid = %s\n", token.c_str());
                m_locks.emplace(fileName, std::move(record));
                granted = true;
            }
        }
    }
    log.Log("CZentroxRoamApp::LockFile returning %d\n", granted ? 1 : 0);
    return granted;
}

void LockTable::UnlockFile(const std::string& fileName, const char* token)
{
    auto& log = AppLog();
    log.Log("CZentroxRoamApp::UnlockFile in\n");
    log.Log("file = %s\n", fileName.c_str());
    log.Log("guid = %s\n", token != nullptr ? token : "null");
    {
        std::lock_guard lock(m_lock);
        if (const auto it = m_locks.find(fileName); it != m_locks.end()) {
            log.Log("we found the filename\n");
            if (token == nullptr) {
                log.Log("guid not passed, removing\n");
                m_locks.erase(it);
            } else if (::strcasecmp(token, it->second.token.c_str()) == 0) {
                log.Log("guid match, removing\n");
                m_locks.erase(it);
            } else {
                log.Log("guid doesn't match!!\n");
            }
        } else {
            log.Log("guid NOT found!\n");
        }
    }
    log.Log("CZentroxRoamApp::UnlockFile returning\n");
}

} // namespace zxp::roam
