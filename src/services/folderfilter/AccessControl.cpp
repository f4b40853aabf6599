#include "services/folderfilter/AccessControl.h"

#include <optional>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/account/Administrators.h"

namespace zxp::folderfilter {

namespace {

// The driver key of a request: zero-terminated UTF-16, the terminator last, nothing after it.
std::optional<std::u16string> driverKeyOf(std::span<const std::uint8_t> payload)
{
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
    AccessControlSession(AccessControlService& service, const devicelink::PeerCredentials& peer)
        : m_service(service), m_peer(peer)
    {}

    ~AccessControlSession() override
    {
        std::lock_guard lock(m_service.m_lock);
        for (; m_burning > 0; --m_burning)
            m_service.m_burning.erase(m_service.m_burning.find(m_peer.pid));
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
            std::lock_guard lock(m_service.m_lock);
            m_service.m_burning.insert(m_peer.pid);
            ++m_burning;
            return 0;
        }
        case IOCTL_ZXPACFLT_PROGRAM_END: {
            std::lock_guard lock(m_service.m_lock);
            if (m_burning > 0) {
                m_service.m_burning.erase(m_service.m_burning.find(m_peer.pid));
                --m_burning;
            }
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
    unsigned m_burning = 0;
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
    return m_burning.count(pid) != 0;
}

} // namespace zxp::folderfilter
