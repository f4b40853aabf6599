#pragma once
// The working dialog around a file operation: shown when the operation starts unless the caller
// asked for silence, closed on every way out, and the owner of the questions asked meanwhile.
// By default the hooks are this library's working dialog (WorkingDialogWindow.h); tests put others
// in their place.
#include "ui/WindowHandle.h"

#include <string_view>

namespace zxp::maf {

struct WorkingDialogHooks
{
    // Shows the dialog (or adds a reference) with a text; its window, or null when none came up.
    WindowHandle (*show)(WindowHandle owner, const char16_t* text) = nullptr;
    // Drops the reference that a show which gave a window added.
    void (*kill)() = nullptr;
    // Hides the dialog while a question is up and shows it again afterwards.
    void (*setShown)(bool shown) = nullptr;
};

// Returns the hooks that were in place.
WorkingDialogHooks setWorkingDialogHooks(WorkingDialogHooks hooks);

class WorkingDialogScope
{
public:
    WorkingDialogScope(bool silent, WindowHandle owner, std::u16string_view text);
    ~WorkingDialogScope();
    WorkingDialogScope(const WorkingDialogScope&) = delete;
    WorkingDialogScope& operator=(const WorkingDialogScope&) = delete;

    // The window that owns questions: the dialog's, else the caller's.
    WindowHandle owner() const { return m_owner; }

    // A question that waits for the user (a password) steps the dialog aside while it is up: the
    // dialog hides, so the question is neither drawn over the wait nor lost under it, and the
    // caller's window owns the question.
    class Aside
    {
    public:
        explicit Aside(const WorkingDialogScope& scope);
        ~Aside();
        Aside(const Aside&) = delete;
        Aside& operator=(const Aside&) = delete;
        WindowHandle owner() const { return m_owner; }

    private:
        WindowHandle m_owner;
        bool m_hidden = false;
    };

private:
    WindowHandle m_callerOwner;
    WindowHandle m_owner;
    bool m_shown = false;
};

} // namespace zxp::maf
