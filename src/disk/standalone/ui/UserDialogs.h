#pragma once
// The standalone tool's pre-boot user management: the list of users with the slots that remain,
// adding a user, removing one, and the administrator password popup every protected change asks
// through. Every change is authorised by the administrator's password, which the service checks;
// passwords are taken from their edits into wiped buffers and the edits emptied when a dialog ends.
#include <functional>
#include <memory>
#include <string>

#include "disk/standalone/UserList.h"
#include "disk/standalone/ui/ChangeAdminPwd.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "platform/SecureBuffer.h"
#include "ui/Dialog.h"

class QLineEdit;

namespace zxp::commonui {
class PreBootKeyboardCheck;
}

namespace zxp::sde {

// "Enter Admin Password": OK only with a password typed.
class CAdminPasswordPopup final : public ui::Dialog
{
public:
    static constexpr int kName = 1027;
    static constexpr int kPassword = 1042;

    explicit CAdminPasswordPopup(const std::string& adminName, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

    SecureBuffer password; // after OK

private:
    std::string m_adminName;
};

// "Add User": a name (printable ASCII, lower-cased), its password twice and the administrator's.
class CNewUserDlg final : public ui::Dialog
{
public:
    static constexpr int kUserName = 1027;
    static constexpr int kPassword = 1020;
    static constexpr int kConfirm = 1059;
    static constexpr int kAdminPassword = 1042;
    static constexpr int kAdminName = 1056;
    static constexpr int kShowPassword = 1072;
    static constexpr int kKeyboardName = 1083;
    static constexpr int kPicture = 1055;
    static constexpr int kKeyboardTimer = 0x4E455755;

    // `isActive` stands in for the window system's answer in tests.
    CNewUserDlg(SdeCalls& calls, const std::string& adminName, QWidget* owner = nullptr,
                std::function<bool()> isActive = {});
    ~CNewUserDlg() override;
    bool OnInitDialog() override;
    void OnTimer(int id) override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    void OnDestroy() override;

private:
    void updateOk();
    SdeCalls& m_calls;
    std::string m_adminName;
    QLineEdit* m_nameEdit = nullptr;
    std::function<bool()> m_isActive;
    std::unique_ptr<commonui::PreBootKeyboardCheck> m_keyboard;
    std::uint32_t m_policyTarget = 0;
    std::uint32_t m_policyFlags = 0;
    std::uint32_t m_policyStrength = 0;
};

// "User Management".
class CUserMgnt final : public ui::Dialog
{
public:
    static constexpr int kPicture = 1046;
    static constexpr int kList = 1047;
    static constexpr int kStatus = 1048;
    static constexpr int kAdd = 1049;
    static constexpr int kRemove = 1050;
    static constexpr int kChangeAdmin = 1051;
    static constexpr int kWorkstationId = 1053;
    static constexpr int kWorkstationName = 1054;
    static constexpr int kChangeAdminNote = 1055;
    static constexpr int kManagedNote = 1056;

    // `managed`: an enterprise server manages the workstation and its administrator password.
    explicit CUserMgnt(SdeCalls& calls, QWidget* owner = nullptr, RecordOutput output = {}, bool managed = false);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

    // WM_APP+1: the list read again.
    void FillUserList();
    const UserListView& view() const { return m_view; }
    const std::string& adminName() const { return m_adminName; }

private:
    void OnRemoveUser();
    void OnAddUser();
    void OnChangeAdminPassword();
    SdeCalls& m_calls;
    RecordOutput m_output;
    bool m_managed = false;
    std::uint32_t m_limit = kDefaultUserLimit;
    UserListView m_view;
    std::string m_adminName;
};

// The front end's error report of a failed call: the leading text, then the code's own text, with the
// code in the details pane.
void reportFailure(QWidget* owner, const QString& text, std::uint32_t result);
// The same report with `context` placed into the front end's sentence around the code's text
// ("An error occurred attempting to retrieve the user list.").
void reportFailureInContext(QWidget* owner, const QString& context, std::uint32_t result);

} // namespace zxp::sde
