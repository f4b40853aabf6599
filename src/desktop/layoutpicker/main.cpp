// Layoutpicker: the keyboard layout manager the settings program starts (as Layoutpicker.exe).
// One runs at a time; a second start ends at once.
#include "desktop/layoutpicker/LayoutPicker.h"
#include "platform/named/NamedObjects.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "Layoutpicker", "usage: Layoutpicker\n  Shows the keyboard layout manager; one runs at a time.\n"};

} // namespace

int main(int argc, char** argv)
{
    using namespace zxp;
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 1)
        return platform::usageError(kProgram);
    win::HANDLE mutex = win::CreateMutexW(nullptr, FALSE, layoutpicker::kLayoutPickerMutex);
    if (mutex == nullptr)
        return 1;
    if (win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
        win::CloseHandle(mutex);
        return 0;
    }
    if (!ui::startWindows()) {
        win::CloseHandle(mutex);
        return ui::finishProgram(ui::kExitNoDisplay);
    }
    const auto backend = layoutpicker::makeKeyboardLibraryBackend();
    layoutpicker::LayoutPickerDialog dialog(*backend);
    dialog.DoModal();
    win::CloseHandle(mutex);
    return ui::finishProgram(0);
}
