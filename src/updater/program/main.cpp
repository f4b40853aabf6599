// Updater: keeps the installed suite up to date. `Updater -manual` checks now and says what it
// found; the front end starts `Updater -startup` with the tray program. The install run
// (`-install PATH`) is started by the updater itself once a package is downloaded and verified.
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/ProgramStart.h"
#include "ui/resources/Satellite.h"
#include "updater/core/Settings.h"
#include "updater/core/Strings.h"
#include "updater/dialogs/QtUpdaterUi.h"
#include "updater/package/UpdatePackage.h"
#include "updater/run/SuiteWindows.h"
#include "updater/run/UpdaterApp.h"

#include "enterprise/client/helpers/Reboot.h"

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

using namespace zxp;
using namespace zxp::updater;

constexpr platform::ProgramText kProgram{
    "Updater", "usage: Updater [-startup | -manual | -install PACKAGE]\n"
               "  -startup  the check at the tray program's start (within the check period it does nothing)\n"
               "  -manual   check now and say what was found\n"
               "  -install  install a downloaded package through the service (after checking it again)\n"};

constexpr char16_t kInstanceName[] = u"{E7C2DF07-A4D5-4BAB-BFC6-6CF38CEBED13}";

std::string satelliteText(std::uint32_t id)
{
    char16_t buffer[1024];
    if (ui::res::loadSatelliteString("Updater", id, buffer, std::size(buffer)) != 0)
        return {};
    return platform::toUtf8Lossy(buffer);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const CUpdaterCmdLine commandLine = CUpdaterCmdLine::Parse(arguments);
    if (commandLine.unknown)
        return platform::usageError(kProgram);
    if (ZxpFEApi_IsOfflineStandaloneMode())
        return 0;
    // The settings come first: they say whether the log is kept, which even a second copy writes to.
    UpdaterSettings settings;
    ReadUpdaterSettings(settings);
    SetUpdaterStringSource(satelliteText);

    const std::filesystem::path folder = platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::u16string logFile = (folder / "Updater.Log").u16string();
    UpdaterHost host;
    host.log.setWriter([logFile](const std::string& line) {
        const std::u16string text = platform::toUtf16Lossy(line);
        // The log call writes the text as given: each event ends its own line.
        ZxpFEApi_Log(logFile.c_str(), u"%s\n", text.c_str());
    });
    host.log.enable(settings.log);

    // One updater at a time; a second start brings the first one's window forward.
    win::HANDLE instance = nullptr;
    auto takeInstance = [&instance] {
        instance = win::CreateMutexW(nullptr, FALSE, kInstanceName);
        if (instance != nullptr && win::GetLastError() != win::ERROR_ALREADY_EXISTS)
            return true;
        if (instance != nullptr)
            win::CloseHandle(instance);
        instance = nullptr;
        return false;
    };
    auto releaseInstance = [&instance] {
        if (instance != nullptr)
            win::CloseHandle(instance);
        instance = nullptr;
    };
    if (!commandLine.install && !takeInstance()) {
        if (const win::HWND first = win::FindWindowW(nullptr, kInstanceName))
            win::PostMessageW(first, win::WM_USER + 1, 0, 0);
        host.log.line("INFO - Blocked Second Copy Of Updater (%s)(%08X)", LogTime().c_str(),
                      static_cast<unsigned>(::getpid()));
        return 0;
    }
    if (!ui::startWindows())
        return platform::kExitNoDisplay;

    QtUpdaterUi qtUi(host.log);
    platform::WindowEndpoint endpoint;
    QSocketNotifier* notifier = nullptr;
    if (endpoint.create(u"UpdaterNotification", kInstanceName,
                        [&qtUi](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                            if (message == win::WM_USER + 1)
                                qtUi.showRequest();
                            return 0;
                        }) == win::ERROR_SUCCESS) {
        notifier = new QSocketNotifier(endpoint.pollFd(), QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, [&endpoint] { endpoint.dispatchPending(); });
    }

    UpdaterEnvironment env;
    env.downloadPath = folder / "UpdaterDownload.zup";
    env.makerRoot = MakerRootPath();
    env.terminalServices = [] { return Zxp_IsTerminalServerSession() != 0; };
    env.relaunch = [](const std::vector<std::string>& args) {
        return platform::startProgram(std::string_view("Vovoror64.exe"), args) == win::ERROR_SUCCESS;
    };
    env.releaseInstance = releaseInstance;
    env.takeInstance = takeInstance;
    env.runPackage = [](const std::filesystem::path& package) {
        return ZXPCOMM_RunMsiPackage(package.u16string().c_str());
    };
    env.reboot = [] { (void)enterprise::RebootWorkstation(); };
    env.closeSuiteWindows = [&host] {
        if (!CloseSuiteWindows())
            host.log.line("WARN - The tray program's window did not go");
    };

    std::atomic<bool> finished{false};
    std::atomic<bool> serverMissing{false};
    CUpdaterApp app(commandLine, qtUi, host, env);
    std::thread machine([&] {
        serverMissing = app.Run() == CUpdaterApp::Exit::NoServer;
        finished = true;
        QMetaObject::invokeMethod(
            qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::exec();
    // Stopped from outside (the session's end stops its programs): the current stage answers Quit,
    // and its answers still need the loop.
    if (!finished) {
        if (ui::stopSignal() != 0)
            qtUi.endSession();
        else
            qtUi.quit();
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    machine.join();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete notifier;
    endpoint.close();
    releaseInstance();
    // A check asked for by hand with no server named: the run told the user in a box (the About box
    // that starts it shows nothing of its own); a terminal gets the line too.
    if (serverMissing)
        std::fputs("Updater: no update server is set: the machine policy's UpdaterURL is empty "
                   "(zxpconsole settings import sets it)\n",
                   stderr);
    return ui::finishProgram(serverMissing ? 1 : 0);
}
