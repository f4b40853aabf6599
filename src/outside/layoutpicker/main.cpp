// Layoutpicker: the keyboard layout manager the settings program starts (as Layoutpicker.exe).
// One runs at a time; a second start ends at once.
#include <QApplication>

#include "outside/layoutpicker/LayoutPicker.h"
#include "platform/named/NamedObjects.h"

int main(int argc, char** argv)
{
    using namespace zxp;
    win::HANDLE mutex = win::CreateMutexW(nullptr, FALSE, layoutpicker::kLayoutPickerMutex);
    if (mutex == nullptr)
        return 1;
    if (win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
        win::CloseHandle(mutex);
        return 0;
    }
    QApplication app(argc, argv);
    const auto backend = layoutpicker::makeKeyboardLibraryBackend();
    layoutpicker::LayoutPickerDialog dialog(*backend);
    dialog.DoModal();
    win::CloseHandle(mutex);
    return 0;
}
