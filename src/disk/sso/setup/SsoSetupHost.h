#pragma once
// The enablement tool's calls on the machine: the domain clients' configuration, the front end, PAM
// and the service.
#include "disk/sso/setup/SsoSetup.h"

namespace zxp::sso {

class SsoSetupHost final : public SsoSetupCalls
{
public:
    DomainMembership membership() override;
    std::u16string accountName() override;
    bool loggedIn() override;
    bool serviceRunning() override;
    bool bindService() override;
    bool hookInfo(std::array<std::uint8_t, 90>& record) override;
    std::optional<std::uint32_t> userLimit() override;
    bool userList(std::vector<std::uint8_t>& buffer) override;
    feapi::PasswordVerdict checkPassword(const SecureBuffer& password) override;
    std::uint32_t setUserAuthParams(const std::string& preBootUser, std::span<const std::uint8_t> proof,
                                    std::span<const std::uint8_t> windowsDigest, const AuthParams& record) override;
    void showError(QWidget* owner, std::uint32_t result, const QString& text) override;
};

} // namespace zxp::sso
