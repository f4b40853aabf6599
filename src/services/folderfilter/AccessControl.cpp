/*
 * Keeps track of which processes are burning discs and which optical drives are excluded. Each
 * connection gets a session that turns requests into changes of the service's tables, and the
 * service's query methods read the same tables. The service's lock guards them all. Sessions hold
 * a reference to the service, so it must outlive them.
 */
#include "services/folderfilter/AccessControl.h"

#include <optional>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/account/Administrators.h"
#include "platform/process/ProcessStart.h"

namespace zxp::folderfilter {

namespace {

// The driver key of a request: zero-terminated UTF-16, the terminator last, nothing after it.
std::optional<std::u16string> driverKeyOf(std::span<const std::uint8_t> payload)
{
    // At least one character and the terminator are needed, so an empty key is refused. The bytes
    // 41 00 42 00 00 00 give 6 / 2 - 1 = 2 characters, "AB", and the last two bytes must be zero.
    if (payload.size() < 4 || payload.size() % 2 != 0 || payload.size() / 2 - 1 > kMaxDriverKey)
        return std::nullopt;
    std::u16string key;
    for (std::size_t i = 0; i + 2 < payload.size(); i += 2) {
        const auto c = static_cast<char16_t>(payload[i] | payload[i + 1] << 8);
        if (c == 0)
            return std::nullopt;
        key.push_back(c);
    }
    if (payload[payload.size() - 2] != 0 || payload[payload.size() - 1] != 0)
        return std::nullopt;
    return key;
}

} // namespace

class AccessControlSession final : public devicelink::DeviceSession
{
public:
    // The start time is taken at connection, so that a later process given the same pid is not
    // mistaken for this one. If it cannot be read, announcements are refused.
    AccessControlSession(AccessControlService& service, const devicelink::PeerCredentials& peer)
        : m_service(service), m_peer(peer), m_started(platform::processStartTicks(peer.pid))
    {
        std::lock_guard lock(m_service.m_lock);
        // Numbers the connection, not the process: one process with two connections has two
        // separate burn counts.
        m_connection = m_service.m_connections++;
    }

    ~AccessControlSession() override
    {
        std::lock_guard lock(m_service.m_lock);
        // Closing the connection ends its open burns, even when no end was announced.
        m_service.m_announcers.erase(m_connection);
    }

    void handle(std::uint32_t code, std::span<const std::uint8_t> payload, devicelink::DeviceReply& reply) override
    {
        reply.error = answer(code, payload);
    }

private:
    std::uint32_t answer(std::uint32_t code, std::span<const std::uint8_t> payload)
    {
        switch (code) {
        case IOCTL_ZXPACFLT_PROGRAM_START: {
            // The announcement is the connecting process's: a handle it left to another process after
            // it ended announces nothing.
            if (!m_started || !platform::processStillRuns(m_peer.pid, *m_started))
                return FILTER_ERROR_ACCESS_DENIED;
            std::lock_guard lock(m_service.m_lock);
            // Bounds reached: first what processes that ended left behind goes, the account's own
            // unless every account's is the bound.
            const bool full = m_service.burnsHeld(std::nullopt) >= kMaxBurns;
            if (full || m_service.burnsHeld(m_peer.uid) >= kMaxBurnsPerAccount) {
                m_service.forgetEnded(full ? std::nullopt : std::optional<uid_t>(m_peer.uid));
                // Both bounds are tested again because the sweep may have freed nothing. No entry
                // has been created yet, so a refusal leaves no trace.
                if (m_service.burnsHeld(std::nullopt) >= kMaxBurns ||
                    m_service.burnsHeld(m_peer.uid) >= kMaxBurnsPerAccount)
                    return FILTER_ERROR_NOT_ENOUGH_QUOTA;
            }
            AccessControlService::Announcer& own = m_service.m_announcers[m_connection];
            // The old count is read before the entry is replaced, so a second start on the same
            // connection takes it from 1 to 2.
            own = {m_peer.pid, m_peer.uid, *m_started, own.burns + 1};
            return 0;
        }
        case IOCTL_ZXPACFLT_PROGRAM_END: {
            std::lock_guard lock(m_service.m_lock);
            const auto own = m_service.m_announcers.find(m_connection);
            // An entry leaves at zero, so every entry left stands for an open burn. An end without
            // a start changes nothing and still succeeds.
            if (own != m_service.m_announcers.end() && --own->second.burns == 0)
                m_service.m_announcers.erase(own);
            return 0;
        }
        case IOCTL_ZXPACFLT_OPTICAL_EXCLUDED:
        case IOCTL_ZXPACFLT_OPTICAL_NOT_EXCLUDED: {
            const auto key = driverKeyOf(payload);
            if (!key)
                return FILTER_ERROR_INVALID_PARAMETER;
            if (!platform::AdministratorPolicy::machine().admits(m_peer.uid, m_peer.gid))
                return FILTER_ERROR_ACCESS_DENIED;
            std::lock_guard lock(m_service.m_lock);
            // Exclusions are a set, not a count: a drive excluded twice is released by a single
            // request.
            if (code == IOCTL_ZXPACFLT_OPTICAL_EXCLUDED)
                m_service.m_excluded.insert(*key);
            else
                m_service.m_excluded.erase(*key);
            return 0;
        }
        default:
            return FILTER_ERROR_INVALID_FUNCTION;
        }
    }

    AccessControlService& m_service;
    devicelink::PeerCredentials m_peer;
    std::optional<std::uint64_t> m_started;
    std::uint64_t m_connection = 0;
};

std::unique_ptr<devicelink::DeviceSession> AccessControlService::makeSession(const devicelink::PeerCredentials& peer)
{
    return std::make_unique<AccessControlSession>(*this, peer);
}

bool AccessControlService::isOpticalExcluded(std::u16string_view driverKey) const
{
    std::lock_guard lock(m_lock);
    return m_excluded.count(std::u16string(driverKey)) != 0;
}

std::set<std::u16string> AccessControlService::excludedOpticalDrives() const
{
    std::lock_guard lock(m_lock);
    return m_excluded;
}

bool AccessControlService::isBurning(pid_t pid) const
{
    std::lock_guard lock(m_lock);
    // An entry can outlast its process while the connection stays open elsewhere, so the process
    // is checked at each query.
    for (const auto& [connection, a] : m_announcers)
        if (a.pid == pid && platform::processStillRuns(a.pid, a.started))
            return true;
    return false;
}

// Takes no lock; the caller must hold it. Without a uid it sums every account: counts of 2 and 1
// for one account and 4 for another give 7.
unsigned AccessControlService::burnsHeld(std::optional<uid_t> uid) const
{
    unsigned held = 0;
    for (const auto& [connection, a] : m_announcers)
        if (!uid || a.uid == *uid)
            held += a.burns;
    return held;
}

// Also needs the caller to hold the lock. Entries of running processes stay, whatever their count.
void AccessControlService::forgetEnded(std::optional<uid_t> uid)
{
    std::erase_if(m_announcers, [&](const auto& entry) {
        const Announcer& a = entry.second;
        return (!uid || a.uid == *uid) && !platform::processStillRuns(a.pid, a.started);
    });
}

} // namespace zxp::folderfilter
