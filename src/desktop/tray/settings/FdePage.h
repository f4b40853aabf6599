#pragma once
// The full-disk page of the settings sheet: three launchers (the pre-boot password change, the
// pre-boot keyboard picker and the disk tool), each greyed while its program holds its named
// mutex, so that a double press starts one copy. The managed form may hide the disk tool.
#include "desktop/tray/settings/CplCalls.h"
#include "ui/PropertySheet.h"

namespace zxp::cpl {

inline constexpr char16_t kPasswordProgramMutex[] = u"{2A7E55A3-A0DA-4083-BA75-17559F5D3AB6}";
inline constexpr char16_t kKeyboardManagerMutex[] = u"{593632DF-2211-49CE-9E1D-D0A0D6FE2A50}";
inline constexpr char16_t kDiskToolMutex[] = u"27806552-73EC-44cf-BCCC-DFCA46FC44CB";

namespace id {
inline constexpr int ChangePassword = 1041;
inline constexpr int OpenDiskTool = 1042;
inline constexpr int ManageKeyboards = 1043;
inline constexpr int DiskToolText = 1044;
inline constexpr int DiskToolGroup = 1045;
} // namespace id

// How often the page looks at the tools' mutexes while it is shown.
inline constexpr int kToolTimer = 1;
inline constexpr int kToolPollMs = 250;

class FdePage : public ui::PropertyPage
{
public:
    // Dialog 1002 (unmanaged) or 1003 (managed, with the disk tool's group only when showStatus).
    FdePage(CplCalls& calls, bool managed, bool showStatus);

    bool OnInitDialog() override;
    bool OnSetActive() override;
    bool OnKillActive() override;
    void OnTimer(int timer) override;
    void OnCommand(int control, ui::Notification code) override;

private:
    void readRunningTools();
    void updateButtons();
    void pressed(bool& running);

    CplCalls& m_calls;
    bool m_showStatus;
    bool m_passwordRunning = false;
    bool m_keyboardRunning = false;
    bool m_diskToolRunning = false;
};

} // namespace zxp::cpl
