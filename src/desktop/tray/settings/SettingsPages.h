#pragma once
// The general pages of the settings sheet (the full page of a self-managed workstation and the
// reduced page of a managed one) and the inactivity dialog the full page opens. The values live
// in a SettingsModel; the pages move them between the model and the controls.
#include "desktop/tray/settings/SettingsModel.h"
#include "ui/PropertySheet.h"

namespace zxp::cpl {

namespace id {
// Dialog 106, the full page.
inline constexpr int Splash = 1076;
inline constexpr int LoginBox = 1085;
inline constexpr int Shredder = 1086;
inline constexpr int ExitWarning = 1078;
inline constexpr int EncryptAndSend = 1009;
inline constexpr int Updater = 1018;
inline constexpr int SyncOnLogin = 2028;
inline constexpr int DoubleClickLabel = 1014;
inline constexpr int DoubleClick = 1079;
inline constexpr int FileActionGroup = 1012;
inline constexpr int DeleteFile = 1082;
inline constexpr int LeaveFile = 1083;
inline constexpr int AskFile = 1084;
inline constexpr int GeneralGroup = 1011;
inline constexpr int KeyFileGroup = 1013;
inline constexpr int AutoLoginLabel = 1036;
inline constexpr int AutoLogin = 1008;
inline constexpr int NoKeyFileSettings = 1037;
inline constexpr int InactivityGroup = 1019;
inline constexpr int InactivityText = 1021;
inline constexpr int ChangeInactivity = 1020;
// Dialog 107, the managed page.
inline constexpr int ManagedGroup = 3200;
inline constexpr int ManagedSplash = 3204;
inline constexpr int ManagedEncryptAndSend = 3209;
inline constexpr int ManagedDoubleClickLabel = 3203;
inline constexpr int ManagedDoubleClick = 3205;
inline constexpr int ManagedFileActionGroup = 3201;
inline constexpr int ManagedFileActionLabel = 3202;
inline constexpr int ManagedDeleteFile = 3206;
inline constexpr int ManagedLeaveFile = 3207;
inline constexpr int ManagedAskFile = 3208;
// Dialog 1001, the inactivity dialog.
inline constexpr int ModeOff = 1022;
inline constexpr int ModeScreenSaver = 1023;
inline constexpr int ModeUserInput = 1024;
inline constexpr int LoginAfterScreenSaver = 1025;
inline constexpr int ScreenSaverPoll = 1038;
inline constexpr int ScreenSaverPollSpin = 1039;
inline constexpr int Minutes = 1026;
inline constexpr int MinutesSpin = 1029;
inline constexpr int InputPoll = 1027;
inline constexpr int InputPollSpin = 1030;
inline constexpr int Warning = 1028;
} // namespace id

// WM_USER + 1: a write failed, so the page stays modified for another try.
inline constexpr std::uint32_t kSettingsNotSaved = 0x0400 + 1;

// Dialog 106.
class SettingsPage : public ui::PropertyPage
{
public:
    SettingsPage(CplCalls& calls, std::uint32_t policyFlags, const GeneralSettings& loaded);

    const GeneralSettings& current() const { return m_current; }
    const GeneralSettings& saved() const { return m_saved; }
    Inactivity& inactivity() { return m_current.inactivity; }
    bool autoLoginOn() const { return m_autoLoginOn; }
    bool screenSaverConfigured() const { return m_screenSaver; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    bool OnApply() override;

    // The inactivity dialog on the page's values (the button's handler; tests drive it).
    void OnChangeTimeout();
    void OnAutoLoginButton();

private:
    void toControls();
    void fromControls();
    void updateInactivityText(bool pending);
    void labelAutoLogin();

    CplCalls& m_calls;
    std::uint32_t m_policy;
    GeneralSettings m_current;
    GeneralSettings m_saved;
    std::vector<DoubleClickItem> m_items;
    bool m_autoLoginOn = false;
    bool m_screenSaver = false;
};

// Dialog 107.
class ManagedPage : public ui::PropertyPage
{
public:
    ManagedPage(CplCalls& calls, std::uint32_t policyFlags, const GeneralSettings& loaded, bool splashLocked);

    const GeneralSettings& current() const { return m_current; }
    const GeneralSettings& saved() const { return m_saved; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    bool OnApply() override;

private:
    void fromControls();

    CplCalls& m_calls;
    std::uint32_t m_policy;
    GeneralSettings m_current;
    GeneralSettings m_saved;
    std::vector<DoubleClickItem> m_items;
    bool m_splashLocked;
};

// Dialog 1001: works on a copy of the page's inactivity values and hands them back on OK.
class TimeoutDialog : public ui::Dialog
{
public:
    TimeoutDialog(Inactivity& values, bool screenSaverConfigured, QWidget* owner = nullptr);

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;

private:
    void updateControls();
    void readMode();

    Inactivity& m_values;
    bool m_screenSaver;
    std::uint32_t m_mode = 0;
    bool m_clamping = false;
};

// The texts of what could not be written, shown together ("The following were not set").
void showNotSet(QWidget* owner, const std::u16string& failures);

} // namespace zxp::cpl
