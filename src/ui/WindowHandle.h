#pragma once
// The owner-window argument of the system's exports: an opaque handle that is a QWidget* or null.
// It is a plain C type, so exported functions can take it without Qt in their headers.
#ifdef __cplusplus
extern "C" {
#endif
typedef struct ZxpWindow* WindowHandle;
#ifdef __cplusplus
}

class QWidget;

namespace zxp::ui {

inline WindowHandle toHandle(QWidget* widget)
{
    return reinterpret_cast<WindowHandle>(widget);
}

// The widget behind a handle, or null when the handle is null or names no live widget (a handle
// that outlived its window, or one that never was a window). Callers get what IsWindow promised.
QWidget* widgetFromHandle(WindowHandle handle);

} // namespace zxp::ui
#endif
