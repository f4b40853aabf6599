// ZxpFE: the Zentrox+ tray program, one per desktop session.
#include "desktop/tray/TrayApp.h"
#include "ui/ProgramStart.h"

#include <QGuiApplication>

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "ZxpFE", "usage: ZxpFE                 the Zentrox+ tray program of this desktop session\n"
             "       ZxpFE --help | --version\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc > 1)
        return zxp::platform::usageError(kProgram);
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    // The session keeps running the tray while it has no window on screen.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    zxp::tray::TrayApp app(zxp::tray::libraryTrayCalls());
    int code = 0;
    if (app.InitInstance()) {
        QObject context;
        // The session manager asks before the session ends: settings out, decrypted documents away.
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, &context, [&app](QSessionManager&) {
            if (auto* dialog = app.dialog())
                dialog->QueryEndSession();
        });
        code = QCoreApplication::exec();
        // A stop signal is the session's end: log out and close the token library in order.
        if (zxp::ui::stopSignal() != 0 && app.dialog() != nullptr)
            app.dialog()->EndSession(true);
    }
    const int exitCode = app.ExitInstance();
    return zxp::ui::finishProgram(code != 0 ? code : exitCode);
}
