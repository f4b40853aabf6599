#pragma once
// The password change program's calls on the machine: the front end, the service and the
// single-instance mutex that the settings program looks for.
#include "disk/sso/ucp/PasswordChange.h"
#include "platform/named/NamedObjects.h"

namespace zxp::sso {

class PasswordChangeHost final : public PasswordChangeCalls
{
public:
    bool loggedIn(std::uint32_t& serial) override;
    PassphrasePolicy policy(std::uint32_t serial) override;
    bool grabInstance() override;
    bool bindService() override;
    std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) override;
    std::optional<std::uint32_t> userLimit() override;
    bool userList(std::vector<std::uint8_t>& buffer) override;
    std::uint32_t score(const SecureBuffer& password, const PassphrasePolicy& policy, std::uint32_t& met) override;
    QString scoreText(const PassphrasePolicy& policy) override;
    QString hintText(std::uint32_t met, const PassphrasePolicy& policy) override;
    std::uint32_t changePassword(const std::string& user, const SecureBuffer& oldPassword,
                                 const SecureBuffer& newPassword) override;
    void showError(QWidget* owner, std::uint32_t result, const QString& context) override;

private:
    platform::NamedMutex m_instance;
};

} // namespace zxp::sso
