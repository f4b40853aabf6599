// zxpepic: the encryption progress indicator. It shows a running conversion in the tray and ends
// when no disk converts any more.
#include <QApplication>
#include <QDBusConnection>

#include <memory>
#include <string>

#include "common/CrashReports.h"
#include "disk/progress/ui/LibraryHost.h"
#include "disk/progress/ui/MessageWindow.h"
#include "disk/progress/ui/PowerEvents.h"
#include "platform/UnknownOption.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpepic", "usage: zxpepic [/encrypt] [/quiet] [/verbose]   show the disk conversion under way\n"
               "       zxpepic --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    // Both option checks come before the crash reporter and the display, so --help and --version
    // also answer where no display exists.
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kProgram))
        return *refused;
    std::u16string commandLine;
    // Each argument gets a leading space, the first one too: "/encrypt" and "/quiet" become "
    // /encrypt /quiet". No quotes are added around an argument that itself holds spaces.
    for (int i = 1; i < argc; ++i)
        commandLine += u" " + zxp::platform::toUtf16Lossy(argv[i]);
    (void)zxp::common::armProgramCrashReporter("zxpepic", false);
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    // Otherwise Qt would end the program when the dialog, its last visible window, closes,
    // although the tray icon is still in use.
    QApplication::setQuitOnLastWindowClosed(false);

    // Empty until startProgressIndicator fills it. The callbacks below capture it by reference and
    // check it, so a tray event that arrives earlier is dropped.
    std::unique_ptr<zxp::epic::MessageWindow> window;
    zxp::epic::LibraryHostEvents events;
    events.tray = [&window](zxp::epic::TrayEvent e) {
        if (window)
            window->trayNotify(e);
    };
    events.trayHostAppeared = [&window] {
        if (window)
            window->iconRetryTick();
    };
    const std::unique_ptr<zxp::epic::EpicHost> host = zxp::epic::makeLibraryHost(events);
    zxp::epic::PowerFields power;
    // With nothing to follow, the program ends here with code 0 and never enters the event loop.
    if (!zxp::epic::startProgressIndicator(*host, power, commandLine, window))
        return zxp::ui::finishProgram(0);
    window->onQuit = [] { QApplication::quit(); };
    zxp::epic::PowerEvents powerEvents(QDBusConnection::systemBus());
    powerEvents.onMainsChanged = [&window](bool mains) { window->powerStatusChanged(mains); };
    powerEvents.onSuspend = [&window] { window->suspend(); };
    powerEvents.onResume = [&window] { window->resumeFromSuspend(); };
    const int code = QApplication::exec();
    // The host was declared after the window and would be destroyed before it. The window calls
    // the host, so it has to go first.
    window.reset();
    return zxp::ui::finishProgram(code);
}
