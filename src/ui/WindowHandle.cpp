#include "ui/WindowHandle.h"

#include <QApplication>
#include <QWidget>

namespace zxp::ui {

QWidget* widgetFromHandle(WindowHandle handle)
{
    if (handle == nullptr || QApplication::instance() == nullptr)
        return nullptr;
    // Compared as addresses only: a stale pointer is never dereferenced.
    for (QWidget* w : QApplication::allWidgets()) {
        if (reinterpret_cast<WindowHandle>(w) == handle)
            return w;
    }
    return nullptr;
}

} // namespace zxp::ui
