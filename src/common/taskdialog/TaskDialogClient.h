#pragma once
// Task dialogs with virtual notifications: a client fills its configuration, calls DoModal and
// reads the three results; while the dialog is up its window handle is the dialog, so handlers
// can drive it with the task-dialog messages (SendMessage).
//
// CXTaskDialogClient is the bare interface (eleven callbacks, no defaults that matter);
// CXTaskDialogMFCClient adds the configuration, its text storage, the results and DoModal. Both
// dispatch through the one static TaskDialogCallback.
#include "common/taskdialog/TaskDialog.h"

#include <array>
#include <string>

namespace zxp::taskdialog {

class CXTaskDialogClient
{
public:
    virtual ~CXTaskDialogClient() = default;

    virtual void OnDialogConstructed() {}
    virtual void OnCreated() {}
    // True keeps the dialog open.
    virtual bool OnButtonClicked(int buttonId)
    {
        (void)buttonId;
        return false;
    }
    virtual void OnRadioButtonClicked(int radioId) { (void)radioId; }
    // The URL as a text of its own: the notification's buffer is gone after the call.
    virtual void OnHyperlinkClicked(std::u16string url) { (void)url; }
    virtual void OnExpandoButtonClicked(bool expanded) { (void)expanded; }
    virtual void OnVerificationClicked(bool set) { (void)set; }
    virtual void OnHelpRequested() {}
    // True resets the timer base.
    virtual bool OnTimerTick(std::uint32_t milliseconds)
    {
        (void)milliseconds;
        return false;
    }
    virtual void OnNavigated() {}
    virtual void OnDestroyed() {}

    // The configuration's callback; lpRefData is the client.
    static HRESULT TaskDialogCallback(WindowHandle hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LONG_PTR lpRefData);

    // The dialog window between TDN_DIALOG_CONSTRUCTED and the end of OnDestroyed, else null.
    WindowHandle m_hWnd = nullptr;
    // A task-dialog message to the dialog while it is up.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return SendTaskDialogMessage(m_hWnd, message, wParam, lParam);
    }
};

// The help prompt context of the application (what help requests are looked up by); the client
// sets 0x30000 + its help prompt id while its dialog is up.
std::uint32_t& applicationHelpPromptContext();
inline constexpr std::uint32_t kHelpPromptBase = 0x30000;

class CXTaskDialogMFCClient : public CXTaskDialogClient
{
public:
    // The system's TaskDialogIndirect, where a caller has one; Linux has none.
    using TaskDialogIndirectFn = HRESULT (*)(const TASKDIALOGCONFIG*, int*, int*, int*);

    CXTaskDialogMFCClient();

    // Sends WM_HELP with a HELPINFO (the dialog window as the item, the mouse position) to the
    // configuration's owner, where that owner is a window of the dialog kit.
    void OnHelpRequested() override;

    // Shows the dialog: with `function` when given, else the emulation. The dialog call's result.
    HRESULT DoModal(TaskDialogIndirectFn function = nullptr);

    TASKDIALOGCONFIG m_config;
    // Storage for the configuration's texts (the first the title, the second the main instruction).
    std::array<std::u16string, 8> m_texts;
    int m_nButton = 0;
    int m_nRadioButton = 0;
    int m_fVerificationFlagChecked = 0;
    std::uint32_t m_nHelpPromptId = 0;
};

} // namespace zxp::taskdialog
