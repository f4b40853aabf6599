/*
 * Binds the detector's start sequence to the real libraries and to the desktop. `realStartCalls`
 * fills a table of callbacks, and its `runWindow` entry builds the drive table, worker, window,
 * tray and message endpoint, then runs the Qt event loop until the window reports an exit code.
 * Calls that may come from other threads are queued to the window, so its state is touched on its
 * own thread. The objects in `runWindow` hold references to one another, so their order of
 * declaration and the shutdown steps after the loop both matter.
 */
#include "media/drive-detector/program/ProgramCalls.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <future>

#include "clients/zxpapi/zxpapi.h"
#include "frontend-api/ZxpFEApi.h"
#include "media/containers/HandOver.h"
#include "media/containers/VdManTexts.h"
#include "media/drive-detector/app/DriveEventSource.h"
#include "media/drive-detector/core/DetectorCryptCore.h"
#include "media/drive-detector/core/DetectorSettings.h"
#include "media/drive-detector/core/DetectorTexts.h"
#include "media/drive-detector/core/DiagnosticLog.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MediaPolicy.h"
#include "media/drive-detector/core/ServiceSession.h"
#include "media/drive-detector/core/UdisksDriveSource.h"
#include "media/drive-detector/program/DriveWork.h"
#include "media/drive-detector/windows/MainWindow.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/resources/GraphicsAssets.h"
#include "ui/tray/TrayIcon.h"

namespace zxp::rdd {

namespace {

// `takeSingleInstance` creates this mutex to learn whether another detector is running. It must
// stay the same from one build to the next, or an old and a new detector would both start.
constexpr char16_t kSingleInstanceMutex[] = u"{E11960F8-542C-11DE-8F7C-BD5656D89593}";
constexpr char16_t kWindowClass[] = u"ZXPRDD";

// This text is both the title the endpoint registers and the key `bringFirstForward` searches by.
// Both sides must get the same text, or a second start won't find the first.
std::u16string windowTitle()
{
    return detectorText(wintext::WindowTitle);
}

// Used for messages that have no main window behind them; only link opening is filled in.
MessageHost plainHost()
{
    MessageHost h;
    h.openLink = [](const std::u16string& address) { (void)platform::openAddress(address); };
    return h;
}

// Token events arrive on the token library's thread: they only post to the window.
void onTokenEvent(std::uint32_t, std::uint32_t event, void* context)
{
    // `context` is the window registered in `runWindow`. The event number is copied into the
    // queued call because this function returns before that call runs.
    auto* window = static_cast<MainWindow*>(context);
    QMetaObject::invokeMethod(
        window, [window, event] { window->postMessage(RDD_MSG_TOKEN_EVENT, 0, static_cast<ui::LPARAM>(event)); },
        Qt::QueuedConnection);
}

// The container manager's window, found by its title, reads its list again.
void refreshContainerManager()
{
    // An empty manager text falls back to the built-in title, since the window can only be found
    // by title. With no manager open, nothing is posted.
    std::u16string title = vdman::managerText(vdman::txt::WindowTitle);
    if (title.empty())
        title = vdman::kBuiltinWindowTitle;
    if (const win::HWND manager = win::FindWindowW(nullptr, title.c_str()))
        (void)win::PostMessageW(manager, vdman::kRefreshMessage, 0, 0);
}

// Returns the event loop's exit code, or nullopt when the drives can't be listed or the worker
// can't start; the user has then already seen a message.
std::optional<int> runWindow(bool hidden)
{
    const std::unique_ptr<UdisksDriveSource> drives = UdisksDriveSource::connect();
    if (!drives) {
        // Without udisks nothing can say what the drives are.
        (void)showErrorMessage(plainHost(), detectorText(starttext::DrivesNotListed), 0xC02B0009);
        return std::nullopt;
    }
    DriveTable table;
    DriveEventSeams seams = defaultDriveEventSeams();
    seams.refreshContainerManager = refreshContainerManager;
    // Uses `seams.drive`, so it has to come before `seams` is moved into `events`. It also means
    // the table is filled before the worker starts.
    BuildDriveTable(table, *drives, seams.drive, RemovableMediaPolicyWord());
    DriveEvents events(table, *drives, std::move(seams), DriveEventCalls{});

    ui::tray::TrayIcon tray(QStringLiteral("zxprdd"), ui::qs(windowTitle()));
    tray.setIcon(ui::res::GraphicsAssets::instance().icon(220));
    tray.setToolTip(ui::qs(windowTitle()));
    QTimer balloonTimer;
    balloonTimer.setSingleShot(true);

    MainWindowCalls calls;
    // The setting is asked for on each call instead of being captured once at start.
    calls.hideIsExit = [] { return ReadSetting(kHideIsExit) != 0; };
    calls.resetAskSettings = [] { return ResetAskSettings(); };
    calls.policyWord = [] { return RemovableMediaPolicyWord(); };
    calls.lockRoamDrive = [](char letter) { return UnlockWithRoamPassword(letter, false, std::nullopt); };
    calls.openLink = [](const std::u16string& address) { (void)platform::openAddress(address); };
    calls.finished = [](int code) { QCoreApplication::exit(code); };
    // The tray icon is shown first because hiding a balloon also hides the icon. Starting the
    // timer again restarts it, so a second balloon gets its full time before `timedOut` runs.
    calls.balloons.show = [&tray, &balloonTimer](const QString& title, const QString& text) {
        (void)tray.show();
        tray.showMessage(title, text, kBalloonTimeoutMs);
        balloonTimer.start(kBalloonTimeoutMs);
    };
    calls.balloons.hide = [&tray, &balloonTimer] {
        balloonTimer.stop();
        tray.hide();
    };
    calls.balloons.rootOf = [&drives](char letter) -> std::optional<std::filesystem::path> {
        const auto facts = drives->facts(letter);
        return facts ? std::optional(facts->root) : std::nullopt;
    };
    calls.balloons.open = [](const std::filesystem::path& folder) { (void)platform::openDocument(folder); };
    MainWindow window(events, std::move(calls));
    // The set-up flows, the password dialogs and the conversions run as the worker's items.
    VolumeActions volumes;
    // Captures `drives` by reference, which holds because `drives` is declared before `work` and
    // so outlives it.
    volumes.dismount = [&drives](const std::filesystem::path& at, std::string& error) {
        return drives->DismountVolume(at, error);
    };
    volumes.format = [&drives](const std::filesystem::path& at, const std::u16string& label, std::string& error) {
        return drives->FormatVolume(at, label, error);
    };
    DriveWork work(events, window, *drives, std::move(volumes));
    // Must stay ahead of `events.start`, because the handlers are handed over before the worker
    // runs.
    work.install();
    QObject::connect(&balloonTimer, &QTimer::timeout, &window, [&window] { window.balloons().timedOut(); });
    tray.onClicked = [&window](ui::tray::TrayIcon::Click, int, int) { window.balloons().clicked(); };

    // Both callbacks only queue work to the window; `pending` is captured by value because the
    // queued call runs later. A nonzero status ends the start here, before any window is created.
    if (const std::uint32_t status = events.start(
            [&window] {
                QMetaObject::invokeMethod(
                    &window, [&window] { window.postMessage(RDD_MSG_WORKER_ENDED); }, Qt::QueuedConnection);
            },
            [&window](bool pending) {
                QMetaObject::invokeMethod(
                    &window, [&window, pending] { window.setWorkPending(pending); }, Qt::QueuedConnection);
            });
        status != 0) {
        (void)showErrorMessage(plainHost(), detectorText(starttext::WorkerNotStarted), status);
        (void)showErrorMessage(plainHost(), detectorText(starttext::DrivesNotListed), status);
        return std::nullopt;
    }
    (void)window.Create(false);
    window.showStarted(!hidden);

    // A second start and the updater reach the window over the session's message bus by its title.
    platform::WindowEndpoint endpoint;
    std::unique_ptr<QSocketNotifier> busNotifier;
    if (endpoint.create(kWindowClass, windowTitle(),
                        [&window](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                            // Show requests are posted on, not handled inside the dispatch.
                            // Messages other than these two are ignored and also answered with 0.
                            if (message == RDD_MSG_SHOW)
                                window.postMessage(RDD_MSG_SHOW);
                            else if (message == win::WM_DESTROY)
                                window.exitProgram();
                            return 0;
                        }) == 0) {
        // The endpoint has no loop of its own: Qt watches its descriptor and dispatches whatever
        // is pending when it becomes readable.
        busNotifier = std::make_unique<QSocketNotifier>(endpoint.pollFd(), QSocketNotifier::Read);
        QObject::connect(busNotifier.get(), &QSocketNotifier::activated, &window,
                         [&endpoint] { (void)endpoint.dispatchPending(); });
    } else {
        std::fputs("ZXPRDD: a second start cannot reach this detector (no message bus)\n", stderr);
    }
    // Remembered so that the callback is removed after the loop only if it was registered here.
    const bool tokenEvents = Zxp_AddTokenEventCallback(&onTokenEvent, &window) == 0;

    std::unique_ptr<DriveEventSource> source = makeDesktopEventSource(*drives);
    DriveEventSink sink;
    sink.arrived = [&events](char letter, EventKind kind) { events.arrival(letter, kind); };
    sink.left = [&events](char letter, EventKind kind) { events.removal(letter, kind); };
    sink.changed = [&events] { events.somethingChanged(); };
    sink.sessionEnding = [&window] { window.sessionEnding(); };
    // Started after the worker and window are up, so a reported arrival finds a running worker.
    source->start(std::move(sink), drives->presentLetters());
    // A second route to `sessionEnding`, beside the event source's own.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &window, [&window] { window.sessionEnding(); });

    // The code passed to `calls.finished` comes back here: `finished(3)` calls `exit(3)`, `exec`
    // returns 3 and so does `runWindow`.
    const int code = QApplication::exec();
    // Token events are cut off first, while the window they post to still exists.
    if (tokenEvents)
        Zxp_RemoveTokenEventCallback(&onTokenEvent, &window);
    // The notifier watches the endpoint's descriptor, so it goes before the endpoint closes.
    busNotifier.reset();
    endpoint.close();
    // The worker is stopped while `window` and `work` are still alive, since its items use both.
    events.stop();
    return code;
}

} // namespace

// None of the lambdas captures anything, so the returned table can be kept and called at any time.
StartCalls realStartCalls()
{
    StartCalls c;
    c.offlineStandalone = [] { return ZxpFEApi_IsOfflineStandaloneMode() != FALSE; };
    c.runningAsRoot = [] { return ::geteuid() == 0; };
    c.saveDiagLog = [] { return ReadSetting(kSaveDiagLog) != 0; };
    c.chooseDiagLog = []() -> std::optional<std::filesystem::path> {
        ui::FileDialogRequest r;
        r.title = QStringLiteral("Save Diagnostic Log");
        r.fileName = QStringLiteral("ZXPRDD.log");
        r.filters = {{QStringLiteral("Log files"), QStringLiteral("*.log")},
                     {QStringLiteral("All files"), QStringLiteral("*")}};
        r.defaultExtension = QStringLiteral("log");
        r.flags = ui::OFN_OVERWRITEPROMPT | ui::OFN_HIDEREADONLY;
        const auto chosen = ui::PromptService::saveFile(r);
        // A cancelled dialog yields nullopt, not an empty path.
        if (!chosen)
            return std::nullopt;
        return std::filesystem::path(chosen->toStdString());
    };
    c.startDiagLog = [](const std::filesystem::path& file) {
        // The file is set first so that the banner goes into it.
        SetDiagLogFile(file);
        DiagWriteBanner();
    };
    c.takeSingleInstance = [] {
        // Kept open for the life of the process: the object lives as long as this detector does.
        win::SetLastError(win::ERROR_SUCCESS);
        (void)win::CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
        // Read straight after the create call, before another call can overwrite it. An existing
        // mutex that may not be opened gives access denied, which also counts as a running
        // detector; other errors let the start go on.
        const auto error = win::GetLastError();
        return error != win::ERROR_ALREADY_EXISTS && error != win::ERROR_ACCESS_DENIED;
    };
    c.bringFirstForward = [] {
        const std::u16string title = windowTitle();
        // The posted message arrives in the first detector's endpoint handler in `runWindow`. If
        // no window is found, nothing happens.
        if (const win::HWND first = win::FindWindowW(nullptr, title.c_str()))
            (void)win::PostMessageW(first, RDD_MSG_SHOW, 0, 0);
    };
    c.bypassRemoteCheck = [] { return ReadSetting(kBypassTSCheck) != 0; };
    c.remoteSession = [] { return ZxpFEApi_IsTerminalServerSession() != 0; };
    c.remoteRefused = [] { (void)showDriveMessage(plainHost(), messageParams(Message::RemoteDesktop, DriveEntry{})); };
    c.errorReport = [](std::uint32_t textId, std::u16string_view heading, std::uint32_t status) {
        // A nonzero `textId` wins and `heading` is ignored; with 0 the heading is shown as given.
        const std::u16string shown = textId != 0 ? detectorText(textId) : std::u16string(heading);
        (void)showErrorMessage(plainHost(), shown, status);
    };
    c.waitForService = [] {
        // The wait may take minutes: it runs on a thread of its own while the window system keeps
        // answering the desktop.
        auto waiting = std::async(std::launch::async, [] { return WaitForServiceRunning(); });
        // Each round waits up to 50 ms and then handles pending events, so the answer is normally
        // noticed within about 100 ms. `std::launch::async` is essential: a deferred task would
        // never become ready and this loop would not end.
        while (waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return waiting.get();
    };
    c.startServiceSession = [] { return StartServiceSession(); };
    c.forceFips = [] { return readForceFips(); };
    c.startCryptoCore = [](bool fips) { return StartCryptoCore(fips); };
    c.stopCryptoCore = [] { (void)StopCryptoCore(); };
    c.openFilter = [] { return OpenFolderFilterDevice(); };
    c.closeFilter = [] { CloseFolderFilterDevice(); };
    // The results are dropped, so a failure here does not stop the start. `detach` undoes the
    // first two steps in reverse order.
    c.attach = [] {
        AnnounceProcess();
        (void)Zxp_Initialise();
        (void)ReadRemovableMediaPolicy(false);
    };
    c.detach = [] {
        Zxp_Uninitialise();
        WithdrawProcess();
    };
    c.runWindow = runWindow;
    return c;
}

} // namespace zxp::rdd
