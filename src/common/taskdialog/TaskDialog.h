#pragma once
// The task dialog emulation: shows a task dialog described by a TASKDIALOGCONFIG as a modal dialog
// of the dialog kit, sends the task-dialog notifications to the configuration's callback and
// answers the task-dialog messages (SendMessage) while it is up. Linux has no system task dialog, so
// every caller runs this one.
//
// RunIndirect's results: S_OK, or a failure result (a text or icon that cannot be loaded, no
// application object to show a window with); the radio and verification out-parameters are
// written in every case (−1 and 0 when the dialog never ran).
#include "common/taskdialog/EventSound.h"
#include "common/taskdialog/TaskDialogLayout.h"
#include "common/taskdialog/TaskDialogTypes.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace zxp::taskdialog {

class TaskDialogWindow;
struct TaskDialogIcons;

// The caption strings of the common buttons (57345 + row) live in the emulation's own resource
// module, never in the caller's: a caller's own string 57345 means something else entirely.
inline constexpr std::uint32_t kCaptionStringBase = 57345;
const ui::res::ResourceModule& taskDialogResources();

// The emulation's own icons in the graphics-asset bundle (its task-dialog library).
inline constexpr std::uint16_t kArrowIconId = 130;       // 16 x 16
inline constexpr std::uint16_t kShieldIconId = 131;      // 16 x 16 and 32 x 32
inline constexpr std::uint16_t kHoverArrowIconId = 132;  // 16 x 16
inline constexpr std::uint16_t kErrorIconId = 201;       // 16 x 16 and 32 x 32
inline constexpr std::uint16_t kWarningIconId = 204;     // 16 x 16 and 32 x 32
inline constexpr std::uint16_t kInformationIconId = 205; // 16 x 16 and 32 x 32

class CXTaskDialog
{
public:
    CXTaskDialog();
    virtual ~CXTaskDialog();
    CXTaskDialog(const CXTaskDialog&) = delete;
    CXTaskDialog& operator=(const CXTaskDialog&) = delete;

    HRESULT RunIndirect(const TASKDIALOGCONFIG& config, int* pnButton, int* pnRadioButton,
                        int* pfVerificationFlagChecked);

    // Replaces the captions of the caption table; a failure ends RunIndirect with it. By default
    // the emulation's own strings 57345..57350 where present.
    virtual HRESULT LoadButtonCaptions();

    // The dialog's window built and shown without running it (screenshots): null when the
    // configuration fails as RunIndirect would. It must go before this object; SendMessage
    // reaches it only while it lives.
    std::unique_ptr<QWidget> CreateForPicture(const TASKDIALOGCONFIG& config);

    // Sounds the main icon as RunIndirect's dialog comes up; the desktop's event sound unless a
    // test puts its own in.
    std::function<void(EventSound)> sound = [](EventSound s) { (void)playDesktopEventSound(s); };

    // A task-dialog message (TDM_*) to the dialog while it runs; 0 when it does not.
    LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // The dialog window while it runs, else null.
    WindowHandle window() const;
    // The layout of the last run (tests, screenshots).
    const Layout& layout() const { return m_layout; }

protected:
    CaptionTable m_captions;

private:
    HRESULT loadTexts(const TASKDIALOGCONFIG& config);
    // Everything before the window: captions, icons, texts and the layout.
    HRESULT prepare(const TASKDIALOGCONFIG& config);

    LoadedTexts m_texts;
    Layout m_layout;
    std::unique_ptr<TaskDialogIcons> m_icons;
    TaskDialogWindow* m_window = nullptr;
};

// A task-dialog message to the dialog window behind a handle (what a callback receives); 0 when
// the handle names no running task dialog.
LRESULT SendTaskDialogMessage(WindowHandle dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Opens a link of a task dialog's text: only http and https addresses go to `opener` (by default
// the desktop's address opener: an argument vector, no shell); anything else is ignored and
// logged without the address. True when passed on.
bool openTaskDialogLink(std::u16string_view url, const std::function<void(const std::string&)>& opener = {});

} // namespace zxp::taskdialog
