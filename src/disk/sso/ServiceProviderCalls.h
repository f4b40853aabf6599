#pragma once
// The network provider's calls on the machine service (through ZxpComm64) and on this boot's
// SSODone key.
#include "disk/sso/LogonForwarding.h"

namespace zxp::sso {

class ServiceProviderCalls final : public ProviderCalls
{
public:
    bool hookInfo(std::span<std::uint8_t, 90> record) override;
    std::optional<std::uint32_t> userLimit() override;
    bool userList(std::vector<std::uint8_t>& buffer) override;
    void setUserAuthParams(const std::string& preBootUser, std::span<const std::uint8_t> preBootDigest,
                           std::span<const std::uint8_t> windowsDigest, const AuthParams& record) override;
    bool encryptionInUse() override;
    void changePassword(const std::u16string& preBootUser, std::u16string_view oldPassword,
                        std::u16string_view newPassword) override;
    bool logonHandled() override;
    bool changeHandled() override;
    std::optional<std::u16string> handledUser() override;
    void recordLogon(std::u16string_view user, std::u16string_view sid) override;
    void recordChange() override;

private:
    std::u16string m_bootId;
    const std::u16string& bootId();
};

// Whether the service is there for the provider: waited for at most 5,001 ms, then the client library
// bound to the process's account. Made once per process, under a lock (logon threads may race);
// a service that was not there is asked again at the next notification.
bool bindServiceLibrary();

} // namespace zxp::sso
