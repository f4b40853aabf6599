#include "disk/sso/ServiceProviderCalls.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/codes/ServiceCodes.h"
#include "clients/service/ZxpComm.h"
#include "common/servicecalls/ServiceWait.h"
#include "disk/sso/SsoDone.h"

namespace zxp::sso {

namespace {

constexpr std::uint32_t kSsoRecordBytes = 256;

// A password as a terminated UTF-16 string in wiped storage.
class WipedText
{
public:
    explicit WipedText(std::u16string_view text) : m_bytes((text.size() + 1) * sizeof(char16_t))
    {
        auto* out = reinterpret_cast<char16_t*>(m_bytes.data());
        for (std::size_t i = 0; i < text.size(); ++i)
            out[i] = text[i];
        out[text.size()] = u'\0';
    }
    const char16_t* c_str() const { return reinterpret_cast<const char16_t*>(m_bytes.data()); }

private:
    SecureBuffer m_bytes;
};

} // namespace

bool bindServiceLibrary()
{
    static std::mutex lock;
    static bool bound = false;
    std::lock_guard guard(lock);
    if (bound)
        return true;
    common::ServiceWaitOptions wait;
    wait.limit = std::chrono::milliseconds(5001);
    if (common::WaitForServiceRunning(wait) != 0)
        return false;
    // The service takes the caller from its socket; the argument only says which account asks.
    const std::string sid = "S-1-22-1-" + std::to_string(::geteuid());
    bound = ZXPCOMM_InitDLL(sid.c_str()) != 0;
    return bound;
}

const std::u16string& ServiceProviderCalls::bootId()
{
    if (m_bootId.empty())
        m_bootId = currentBootId();
    return m_bootId;
}

bool ServiceProviderCalls::hookInfo(std::span<std::uint8_t, 90> record)
{
    return ZXPCOMM_FDE_GetHookInfo(record.data()) == 0;
}

std::optional<std::uint32_t> ServiceProviderCalls::userLimit()
{
    std::uint32_t limit = 0;
    if (ZXPCOMM_FDE_GetUserLimit(&limit) != 0)
        return std::nullopt;
    return limit;
}

bool ServiceProviderCalls::userList(std::vector<std::uint8_t>& buffer)
{
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    return ZXPCOMM_FDE_GetUserList(buffer.data(), &size) == 0;
}

void ServiceProviderCalls::setUserAuthParams(const std::string& preBootUser,
                                             std::span<const std::uint8_t> preBootDigest,
                                             std::span<const std::uint8_t> windowsDigest, const AuthParams& record)
{
    if (preBootDigest.size() < kCredentialDigestSize || windowsDigest.size() < kCredentialDigestSize)
        return;
    const std::u16string name(preBootUser.begin(), preBootUser.end());
    (void)ZXPCOMM_FDE_SetUserAuthParams(name.c_str(), preBootDigest.data(), windowsDigest.data(), kSsoAuthType, 0,
                                        record.data(), kSsoRecordBytes);
}

bool ServiceProviderCalls::encryptionInUse()
{
    return ZXPCOMM_FDE_CheckUninstallConditions() == codes::service::AnsweredNo;
}

void ServiceProviderCalls::changePassword(const std::u16string& preBootUser, std::u16string_view oldPassword,
                                          std::u16string_view newPassword)
{
    const WipedText before(oldPassword);
    const WipedText after(newPassword);
    (void)ZXPCOMM_FDE_ChangePassword(preBootUser.c_str(), before.c_str(), after.c_str(), 1);
}

bool ServiceProviderCalls::logonHandled()
{
    return readSsoDone(bootId()).logonHandled;
}

bool ServiceProviderCalls::changeHandled()
{
    return readSsoDone(bootId()).changeHandled;
}

std::optional<std::u16string> ServiceProviderCalls::handledUser()
{
    return readSsoDone(bootId()).user;
}

void ServiceProviderCalls::recordLogon(std::u16string_view user, std::u16string_view sid)
{
    (void)recordSsoLogon(bootId(), user, sid);
}

void ServiceProviderCalls::recordChange()
{
    (void)recordSsoPasswordChange(bootId());
}

} // namespace zxp::sso
