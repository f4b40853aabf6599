#pragma once
// zxpfdeucp: the user who is the machine's current pre-boot user changes his pre-boot password. The
// pre-boot user is the one the service's hook names; the administrator, a recovery login and a
// single-sign-on user (whose password follows the login password) are refused. A change the
// administrator forced is announced first. Everything it asks goes through PasswordChangeCalls,
// which tests replace.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

namespace zxp::commonui {
class PreBootKeyboardCheck;
}

namespace zxp::sso {

struct PassphrasePolicy
{
    std::uint32_t target = 0; // 0: no requirement
    std::uint32_t flags = 0;  // bits 0-5: the requirements
    std::uint32_t strength = 0;
};

class PasswordChangeCalls
{
public:
    virtual ~PasswordChangeCalls() = default;
    virtual bool loggedIn(std::uint32_t& serial) = 0;
    virtual PassphrasePolicy policy(std::uint32_t serial) = 0;
    // The program's single-instance mutex; false when another instance holds it.
    virtual bool grabInstance() = 0;
    virtual bool bindService() = 0;
    virtual std::uint32_t hookInfo(std::array<std::uint8_t, 90>& record) = 0;
    virtual std::optional<std::uint32_t> userLimit() = 0;
    virtual bool userList(std::vector<std::uint8_t>& buffer) = 0;
    // The front end's scoring of a password (UTF-8), the policy's caption and its hint lines.
    virtual std::uint32_t score(const SecureBuffer& password, const PassphrasePolicy& policy, std::uint32_t& met) = 0;
    virtual QString scoreText(const PassphrasePolicy& policy) = 0;
    virtual QString hintText(std::uint32_t met, const PassphrasePolicy& policy) = 0;
    virtual std::uint32_t changePassword(const std::string& user, const SecureBuffer& oldPassword,
                                         const SecureBuffer& newPassword) = 0;
    // The front end's error report; `context` names what was being done (may be empty).
    virtual void showError(QWidget* owner, std::uint32_t result, const QString& context) = 0;
};

QString ucpText(int id);

// The notice of a change the administrator forced: OK only after five one-second ticks.
class ForcedChangeNotice final : public ui::Dialog
{
public:
    static constexpr int kCountdown = 1007;
    static constexpr int kUses = 1009;
    static constexpr int kTimer = 1;
    explicit ForcedChangeNotice(std::uint32_t remainingUses, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCancel() override {} // only OK closes the notice

private:
    std::uint32_t m_uses;
    int m_countdown = 5;
};

class PasswordChangeDialog final : public ui::Dialog
{
public:
    static constexpr int kUser = 1000;
    static constexpr int kOld = 1001;
    static constexpr int kNew = 1002;
    static constexpr int kConfirm = 1003;
    static constexpr int kMeter = 1004;
    static constexpr int kMeterCaption = 1005;
    static constexpr int kPicture = 1010;
    static constexpr int kShowTyping = 1007;
    static constexpr int kKeyboardName = 1017;
    static constexpr int kKeyboardTimer = 0x43484E47; // "CHNG"

    PasswordChangeDialog(PasswordChangeCalls& calls, std::string user, PassphrasePolicy policy,
                         QWidget* owner = nullptr, std::function<bool()> isActive = {});
    ~PasswordChangeDialog() override;
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;

    std::uint32_t met() const { return m_met; }

private:
    void updateChange();
    // The meter's tooltip: the policy's title over the hint lines.
    void setMeterTip(const QString& hint);
    PasswordChangeCalls& m_calls;
    std::string m_user;
    PassphrasePolicy m_policy;
    std::function<bool()> m_isActive;
    std::uint32_t m_met = 0;
    std::unique_ptr<commonui::PreBootKeyboardCheck> m_keyboard;
};

// The whole run; the dialog's result, or 0 when start-up ended the program.
int runPasswordChange(PasswordChangeCalls& calls, std::function<bool()> isActive = {});

} // namespace zxp::sso
