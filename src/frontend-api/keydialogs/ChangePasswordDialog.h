#pragma once
// The key-file password change: old password, new password twice, scored against the key-file's
// policy; on success the stored auto-login credential follows the new password.
#include "ui/Dialog.h"

#include <cstdint>

namespace zxp::feapi::dialogs {
class QualityBar;
}

namespace zxp::feapi::keys {

class ChangePasswordDialog : public ui::Dialog
{
public:
    enum Id
    {
        Picture = 1014,
        OldPassword = 1015,
        NewPassword = 1016,
        Repeat = 1017,
        ShowTyping = 1018,
        CapsLock = 1019,
        NumLock = 1020,
        QualityBar = 1274,
        PolicyCaption = 3132,
        AutoLogon = 3175,
    };

    explicit ChangePasswordDialog(std::uint32_t serial, QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

    // OK is allowed: old given, policy met, new given, repeated exactly, different from the old.
    bool validateInput();
    void updateLockIndicators();
    dialogs::QualityBar* qualityBar() const { return m_bar; }

protected:
    // Every key pressed or released in the three edits re-reads the lock keys, so Caps Lock or Shift
    // shows even before a character changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updatePolicyTip();

    std::uint32_t m_serial;
    std::uint32_t m_flags = 0;
    std::uint32_t m_strength = 0;
    std::uint32_t m_target = 0;
    std::uint32_t m_met = 0;
    bool m_showTyping = false;
    dialogs::QualityBar* m_bar = nullptr;
};

// 0 when the password may be changed; 0x401C000A on a managed client in Windows-password mode.
std::uint32_t canChangePassword(std::uint32_t serial);
// The body of ZxpFEApi_ChangePassword.
std::uint32_t runChangePassword(QWidget* owner, std::uint32_t serial);

} // namespace zxp::feapi::keys
