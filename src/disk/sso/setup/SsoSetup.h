#pragma once
// zxpfdesso: the user who has just logged in at the pre-boot prompt ties that pre-boot user to the
// domain account he is logged in with. He types his pre-boot password and his domain password; the
// domain password is checked through PAM for his own account, then the single-sign-on record goes
// to the service, after which the pre-boot password follows the login password. Start-up refuses
// a machine outside a domain, a user not logged in to the key-file, the administrator and a
// recovery login; everything it asks goes through SsoSetupCalls, which tests replace.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QString>

#include "disk/sso/DomainMembership.h"
#include "disk/sso/SsoRecord.h"
#include "frontend-api/PasswordCheck.h"
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

namespace zxp::commonui {
class PreBootKeyboardCheck;
}

namespace zxp::sso {

class SsoSetupCalls
{
public:
    virtual ~SsoSetupCalls() = default;
    virtual DomainMembership membership() = 0;
    // The login name of the process's own account (effective uid), never the environment's.
    virtual std::u16string accountName() = 0;
    virtual bool loggedIn() = 0; // logged in to the key-file
    virtual bool serviceRunning() = 0;
    virtual bool bindService() = 0;
    virtual bool hookInfo(std::array<std::uint8_t, 90>& record) = 0;
    virtual std::optional<std::uint32_t> userLimit() = 0;
    virtual bool userList(std::vector<std::uint8_t>& buffer) = 0;
    // Whether the password (UTF-8) logs on the process's own account: 0, or the login system's
    // error number and its text.
    virtual feapi::PasswordVerdict checkPassword(const SecureBuffer& password) = 0;
    virtual std::uint32_t setUserAuthParams(const std::string& preBootUser, std::span<const std::uint8_t> proof,
                                            std::span<const std::uint8_t> windowsDigest, const AuthParams& record) = 0;
    // The front end's error report: `text`, then the result's own text.
    virtual void showError(QWidget* owner, std::uint32_t result, const QString& text) = 0;
};

QString ssoText(int id);

class SsoSetupDialog final : public ui::Dialog
{
public:
    static constexpr int kPicture = 1010;
    static constexpr int kPreBootUser = 1001;
    static constexpr int kPreBootPassword = 1002;
    static constexpr int kValidate = 1003;
    static constexpr int kUser = 1004;
    static constexpr int kDomain = 1005;
    static constexpr int kDomainPassword = 1006;
    static constexpr int kKeyboardName = 1007;
    static constexpr int kKeyboardTimer = 0x5353534F;

    SsoSetupDialog(SsoSetupCalls& calls, std::string preBootUser, DomainAccount account, QWidget* owner = nullptr,
                   std::function<bool()> isActive = {});
    ~SsoSetupDialog() override;
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;

    bool validated() const { return m_validated; }

private:
    void updateOk();
    void validate();
    SsoSetupCalls& m_calls;
    std::string m_preBootUser;
    DomainAccount m_account;
    std::function<bool()> m_isActive;
    bool m_validated = false;
    std::unique_ptr<commonui::PreBootKeyboardCheck> m_keyboard;
};

// The whole run: start-up checks, the dialog, the end. Returns the dialog's result, or 0 when
// start-up ended the program.
int runSsoSetup(SsoSetupCalls& calls, std::function<bool()> isActive = {});

} // namespace zxp::sso
