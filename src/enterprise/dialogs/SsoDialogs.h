#pragma once
// The single-sign-on dialogs of a managed workstation: the person at the machine proves the network
// password of the account he is logged in with (Verify: a PAM authentication of that account), for
// a pre-boot user the server made a single-sign-on user. CSSOSetupUserDlg (158) hands the account,
// the password and the keyboard layout back; CSetSSOWithFDEPassword (159) also takes the user's
// existing pre-boot password, changes the pre-boot user through the service and ties it to the
// account. The account is the process's own and its domain the machine's, never the environment's.
#include "enterprise/dialogs/KeyboardGuard.h"
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zxp::enterprise::dialogs {

struct NetworkAccount
{
    std::u16string user;
    std::u16string domain;
};

// The login's own account (effective uid) with the machine's domain.
NetworkAccount currentNetworkAccount();

// Whether the password (UTF-8) authenticates the account.
using NetworkPasswordCheck = std::function<bool(const NetworkAccount&, const SecureBuffer&)>;
// The system's check: a PAM authentication of the account this program runs as (any other account
// fails). The dialogs take it when they are given no check of their own.
NetworkPasswordCheck PamPasswordCheck();

class SsoAccountDialog : public ui::Dialog, private KeyboardGuardHost
{
public:
    enum : int
    {
        PreBootUser = 1070,
        Domain = 1071,
        NetworkUser = 1072,
        NetworkPassword = 1073,
        PreBootPassword = 1074,
        Verify = 1003,
        LayoutName = 1080,
    };
    static constexpr int kPasswordLimit = 127;

    ~SsoAccountDialog() override;

    // ---- inputs ----
    QString preBootUserName;
    NetworkAccount account;

    bool verified() const { return m_verified; }
    const KeyboardGuard& guard() const { return m_guard; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnTimer(int id) override;
    void OnDestroy() override;

protected:
    SsoAccountDialog(const ui::DialogTemplate& t, const KeyboardGuard::Config& guard, NetworkPasswordCheck check,
                     QWidget* owner, KeyboardLayouts* layouts);
    // Twice the names' length plus 6 fits the 248 bytes the single-sign-on record holds.
    bool namesFit() const;
    void closeGuard() { m_guard.Close(); }
    KeyboardLayouts& layouts() { return m_layouts; }
    bool m_hasPreBootPassword = false;
    void changeEvent(QEvent* event) override;

private:
    void verify();
    // KeyboardGuardHost
    void setLayoutName(const QString& name) override { setItemText(LayoutName, name); }
    void clearPasswords() override;
    void enableEntries(bool enable) override;
    void disableOk() override;
    void focusFirst() override;
    void focusAfterTick(bool supported) override;
    void message(const QString& text, KeyboardGuardHost::Icon icon) override;
    bool dialogActive() const override { return isActiveWindow(); }
    void startGuardTimer(int id, int milliseconds) override { SetTimer(id, milliseconds); }
    void stopGuardTimer(int id) override { KillTimer(id); }

    NetworkPasswordCheck m_check;
    int m_guardTimer;
    KeyboardLayouts& m_layouts;
    KeyboardGuard m_guard;
    bool m_verified = false;
};

class CSSOSetupUserDlg final : public SsoAccountDialog
{
public:
    static constexpr std::uint32_t kTemplateId = 158;
    explicit CSSOSetupUserDlg(NetworkPasswordCheck check, QWidget* owner = nullptr, KeyboardLayouts* layouts = nullptr);

    // ---- outputs after IDOK ----
    SecureBuffer networkPassword;
    std::uint32_t keyboardLayoutId = 0;

    void OnOK() override;
    void OnCancel() override;
};

// The modify request to the service (ZXPCOMM_FDE_AdminModifyUserDirect) and the single-sign-on step
// after it (the pre-boot user, the account, its password and the 32 bytes at 44 of the request).
using ModifyUser = std::function<std::uint32_t(std::uint8_t* request)>;
using SetSsoParams = std::function<std::uint32_t(const QString& preBootUser, const NetworkAccount& account,
                                                 const SecureBuffer& password, const std::uint8_t* userData)>;

class CSetSSOWithFDEPassword final : public SsoAccountDialog
{
public:
    static constexpr std::uint32_t kTemplateId = 159;
    static constexpr std::uint32_t kNotRun = 0xBAADC0DE;
    static constexpr std::uint32_t kCancelled = 0xC00B0009;
    static constexpr std::uint32_t kTooLarge = 0xC00B000C;
    static constexpr std::size_t kRequestSize = 188;

    CSetSSOWithFDEPassword(NetworkPasswordCheck check, ModifyUser modify, SetSsoParams sso, QWidget* owner = nullptr,
                           KeyboardLayouts* layouts = nullptr);
    ~CSetSSOWithFDEPassword() override;

    // ---- inputs from the command ----
    std::string userTag;
    std::array<std::uint8_t, 32> commandData{};
    std::uint32_t userFlags = 0;
    std::uint32_t valueA = 0;
    std::uint32_t valueB = 0;
    // ---- output ----
    std::uint32_t result = kNotRun;

    void OnOK() override;
    void OnCancel() override;

    // Tests: the request as it was after the last OK (all zero once OK is done).
    const std::array<std::uint8_t, kRequestSize>& requestForTesting() const { return m_request; }

private:
    ModifyUser m_modify;
    SetSsoParams m_sso;
    std::array<std::uint8_t, kRequestSize> m_request{};
};

} // namespace zxp::enterprise::dialogs
