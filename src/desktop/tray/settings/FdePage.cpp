/*
 * Shows the full-disk page and starts its three programs. Each program has a flag in the page that
 * says whether it runs; readRunningTools fills the flags from the named mutexes and updateButtons
 * greys the buttons by them. This happens when the page is set up, when it becomes active and on
 * each tick of a timer that stops when the page is left. A click sets the flag itself before the
 * launch, and a later tick replaces that guess with what the mutex says.
 */
#include "desktop/tray/settings/FdePage.h"

#include "desktop/tray/settings/CplTexts.h"

namespace zxp::cpl {

using ui::Control;
using ui::ControlKind;

namespace {

// kManagedControls below picks rows from this table by index, so a row inserted, removed or moved
// here must be followed there.
constexpr Control kControls[] = {
    {.id = ui::IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Full Disk Password", .rect = {7, 7, 236, 44}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Change your Full Disk Password.",
     .rect = {14, 22, 160, 20}},
    {.id = id::ChangePassword, .kind = ControlKind::Button, .text = u"&Change", .rect = {180, 20, 56, 14}},
    {.id = ui::IDC_STATIC, .kind = ControlKind::GroupBox, .text = u"Layoutpicker", .rect = {7, 57, 236, 44}},
    {.id = ui::IDC_STATIC,
     .kind = ControlKind::Static,
     .text = u"Configure the keyboards available in the pre-boot authentication.",
     .rect = {14, 70, 160, 24},
     .flags = ui::ControlFlag::WordWrap},
    {.id = id::ManageKeyboards, .kind = ControlKind::Button, .text = u"&Manage", .rect = {180, 70, 56, 14}},
    {.id = id::DiskToolGroup,
     .kind = ControlKind::GroupBox,
     .text = u"Full Disk Encryption",
     .rect = {7, 107, 236, 44}},
    {.id = id::DiskToolText,
     .kind = ControlKind::Static,
     .text = u"Manage the disks and users on this Workstation.",
     .rect = {14, 120, 160, 24},
     .flags = ui::ControlFlag::WordWrap},
    {.id = id::OpenDiskTool, .kind = ControlKind::Button, .text = u"&Open", .rect = {180, 120, 56, 14}},
};

// The same layout with row 7, the disk tool's text, replaced; rows 0 to 6 and 8 are taken over as
// they are.
constexpr Control kManagedControls[] = {
    kControls[0],
    kControls[1],
    kControls[2],
    kControls[3],
    kControls[4],
    kControls[5],
    kControls[6],
    {.id = id::DiskToolText,
     .kind = ControlKind::Static,
     .text = u"View the FDE status of this Workstation.",
     .rect = {14, 120, 160, 24},
     .flags = ui::ControlFlag::WordWrap},
    kControls[8],
};

const ui::DialogTemplate& pageTemplate(bool managed)
{
    // Static because the function returns a reference, which has to stay valid after the call.
    static const ui::DialogTemplate unmanaged{.id = 1002,
                                              .caption = u"Full Disk Encryption",
                                              .size = {250, 226},
                                              .controls = kControls,
                                              .module = &cplResources()};
    static const ui::DialogTemplate managedPage{.id = 1003,
                                                .caption = u"Full Disk Encryption",
                                                .size = {250, 226},
                                                .controls = kManagedControls,
                                                .module = &cplResources()};
    return managed ? managedPage : unmanaged;
}

} // namespace

// Only the managed page can lose the disk tool: managed with showStatus false gives false, while
// unmanaged gives true whatever showStatus says.
FdePage::FdePage(CplCalls& calls, bool managed, bool showStatus)
    : PropertyPage(pageTemplate(managed)), m_calls(calls), m_showStatus(showStatus || !managed)
{}

bool FdePage::OnInitDialog()
{
    if (!m_showStatus) {
        showItem(id::DiskToolGroup, false);
        showItem(id::DiskToolText, false);
        showItem(id::OpenDiskTool, false);
    }
    readRunningTools();
    updateButtons();
    return true;
}

void FdePage::readRunningTools()
{
    // The mutex tells of a running program whoever started it, so a copy launched from elsewhere
    // greys the button too.
    m_passwordRunning = m_calls.MutexExists(kPasswordProgramMutex);
    m_keyboardRunning = m_calls.MutexExists(kKeyboardManagerMutex);
    m_diskToolRunning = m_calls.MutexExists(kDiskToolMutex);
}

void FdePage::updateButtons()
{
    enableItem(id::ChangePassword, !m_passwordRunning);
    enableItem(id::ManageKeyboards, !m_keyboardRunning);
    if (m_showStatus)
        enableItem(id::OpenDiskTool, !m_diskToolRunning);
}

bool FdePage::OnSetActive()
{
    // Read before the timer starts; otherwise the buttons would show the state from the last visit
    // until the first tick, 250 ms later.
    readRunningTools();
    updateButtons();
    SetTimer(kToolTimer, kToolPollMs);
    return PropertyPage::OnSetActive();
}

bool FdePage::OnKillActive()
{
    // No polling while another page is shown; OnSetActive starts it again.
    KillTimer(kToolTimer);
    return PropertyPage::OnKillActive();
}

void FdePage::OnTimer(int timer)
{
    if (timer != kToolTimer)
        return;
    readRunningTools();
    updateButtons();
}

// The parameter refers to one of the page's three flags, so updateButtons greys exactly the button
// that was pressed.
void FdePage::pressed(bool& running)
{
    // Greyed before the program starts, so a second press cannot start another; the next tick
    // shows the real state, and the button comes back when the program failed or ended.
    running = true;
    SetTimer(kToolTimer, kToolPollMs);
    updateButtons();
}

void FdePage::OnCommand(int control, ui::Notification code)
{
    if (code == ui::Notification::Clicked) {
        switch (control) {
        case id::ChangePassword:
            // The flag is tested as well as the button being greyed, so a click already on its way
            // when the button went grey starts nothing.
            if (!m_passwordRunning) {
                pressed(m_passwordRunning);
                m_calls.ChangeFDEUserPassword();
            }
            break;
        case id::ManageKeyboards:
            if (!m_keyboardRunning) {
                pressed(m_keyboardRunning);
                m_calls.StartKeyboardManager();
            }
            break;
        case id::OpenDiskTool:
            // With the group hidden the command is ignored too, not just the button.
            if (m_showStatus && !m_diskToolRunning) {
                pressed(m_diskToolRunning);
                m_calls.ManageFDE();
            }
            break;
        default:
            break;
        }
    }
    // The base class gets each command, including those handled above.
    PropertyPage::OnCommand(control, code);
}

} // namespace zxp::cpl
