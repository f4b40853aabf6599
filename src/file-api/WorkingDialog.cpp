/*
 * Ties a shared wait dialog to a C++ scope: building the scope calls the installed show hook, and
 * leaving it drops the reference that show gained. The hooks sit in one mutex-guarded table,
 * copied out before use, so no hook runs with the lock held. An Aside hides the dialog for one
 * question and puts it back when it ends.
 */
#include "file-api/WorkingDialog.h"

#include "file-api/WorkingDialogWindow.h"

#include <mutex>
#include <string>
#include <utility>

namespace zxp::maf {

namespace {

WindowHandle showTheDialog(WindowHandle owner, const char16_t* text)
{
    return showWorkingDialog(owner, text) == 0 ? workingDialogWindow() : nullptr;
}

std::mutex g_mutex;
WorkingDialogHooks g_hooks{showTheDialog, killWorkingDialog, showWorkingDialogWindow};

WorkingDialogHooks hooks()
{
    std::lock_guard lock(g_mutex);
    return g_hooks;
}
} // namespace

WorkingDialogHooks setWorkingDialogHooks(WorkingDialogHooks replacement)
{
    std::lock_guard lock(g_mutex);
    return std::exchange(g_hooks, replacement);
}

WorkingDialogScope::WorkingDialogScope(bool silent, WindowHandle owner, std::u16string_view text)
    : m_callerOwner(owner), m_owner(owner)
{
    const WorkingDialogHooks h = hooks();
    if (silent || h.show == nullptr)
        return;
    // The view need not end in a NUL, but the hook takes a C string.
    const std::u16string terminated(text);
    // A dialog that did not come up holds no reference of ours to drop.
    if (WindowHandle window = h.show(owner, terminated.c_str()); window != nullptr) {
        m_shown = true;
        m_owner = window;
    }
}

WorkingDialogScope::~WorkingDialogScope()
{
    const WorkingDialogHooks h = hooks();
    if (m_shown && h.kill != nullptr)
        h.kill();
}

WorkingDialogScope::Aside::Aside(const WorkingDialogScope& scope) : m_owner(scope.m_callerOwner)
{
    const WorkingDialogHooks h = hooks();
    // A scope that showed nothing leaves the dialog alone, since it may belong to another caller.
    if (scope.m_shown && h.setShown != nullptr) {
        h.setShown(false);
        m_hidden = true;
    }
}

WorkingDialogScope::Aside::~Aside()
{
    const WorkingDialogHooks h = hooks();
    if (m_hidden && h.setShown != nullptr)
        h.setShown(true);
}

} // namespace zxp::maf
