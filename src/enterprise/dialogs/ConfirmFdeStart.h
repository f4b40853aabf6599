#pragma once
// The dialogs in which the user confirms a pre-boot password the administrator sent: its SHA-1 over
// UTF-8 against the first 20 bytes of the expected digest, three attempts, while the keyboard guard
// keeps a layout the loader knows; the layout in use when it matched is handed back.
// CConfirmFDEStart (134) before full-disk encryption starts, with postponing; CAddFDEUserDlg (155)
// before a pre-boot user is added.
#include "enterprise/dialogs/KeyboardGuard.h"
#include "ui/Dialog.h"

#include <QString>

#include <array>
#include <cstdint>
#include <memory>

namespace zxp::enterprise::dialogs {

// The session's layouts through the front-end library, names included.
KeyboardLayouts& sessionKeyboardLayouts();

class PreBootPasswordConfirm : public ui::Dialog, private KeyboardGuardHost
{
public:
    enum : int
    {
        UserLabel = 1046,
        UserName = 1004,
        PasswordLabel = 1047,
        Password = 1005,
        LayoutName = 1080,
    };
    static constexpr int kPasswordLimit = 127;

    ~PreBootPasswordConfirm() override;

    // ---- inputs ----
    QString userName;
    std::array<std::uint8_t, 32> expectedDigest{};
    int attemptsLeft = 3;
    bool showIncorrect = true;
    // ---- output: the layout id in use when the password matched ----
    std::uint32_t keyboardLayoutId = 0;

    const KeyboardGuard& guard() const { return m_guard; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnTimer(int id) override;
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;

protected:
    PreBootPasswordConfirm(const ui::DialogTemplate& t, int iconId, const KeyboardGuard::Config& guard, QWidget* owner,
                           KeyboardLayouts* layouts);
    // The last wrong attempt, before the dialog ends as cancelled.
    virtual void OnAttemptsUsedUp() {}
    void changeEvent(QEvent* event) override;

private:
    // KeyboardGuardHost
    void setLayoutName(const QString& name) override { setItemText(LayoutName, name); }
    void clearPasswords() override { wipeText(Password); }
    void enableEntries(bool enable) override { enableItem(Password, enable); }
    void disableOk() override { enableItem(ui::IDOK, false); }
    void focusFirst() override { setFocusTo(Password); }
    void focusAfterTick(bool supported) override;
    void message(const QString& text, KeyboardGuardHost::Icon icon) override;
    bool dialogActive() const override { return isActiveWindow(); }
    void startGuardTimer(int id, int milliseconds) override { SetTimer(id, milliseconds); }
    void stopGuardTimer(int id) override { KillTimer(id); }

    int m_iconId;
    int m_guardTimer;
    KeyboardLayouts& m_layouts;
    KeyboardGuard m_guard;
};

class CConfirmFDEStart : public PreBootPasswordConfirm
{
public:
    enum : int
    {
        Icon = 1043,
        PostponeText = 1008,
        WarningIcon = 1045,
        Warning = 1027,
    };
    static constexpr std::uint32_t kTemplateId = 134;

    explicit CConfirmFDEStart(QWidget* owner = nullptr, KeyboardLayouts* layouts = nullptr);

    std::uint8_t postponementsLeft = 0;
    QString postponeText; // empty: made from postponementsLeft
    QString cancelCaption;

    bool OnInitDialog() override;

protected:
    void OnAttemptsUsedUp() override;
};

class CAddFDEUserDlg : public PreBootPasswordConfirm
{
public:
    enum : int
    {
        Icon = 1056,
    };
    static constexpr std::uint32_t kTemplateId = 155;

    explicit CAddFDEUserDlg(QWidget* owner = nullptr, KeyboardLayouts* layouts = nullptr);
};

} // namespace zxp::enterprise::dialogs
