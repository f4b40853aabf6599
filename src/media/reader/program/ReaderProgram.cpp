/*
 * Puts the reader's parts together for one run. RunReaderProgram makes a Program, whose run
 * settles the folders and the mount tool and then gives RunReader a table of callbacks; through
 * these RunReader opens the store, starts the server, connects the share and shows the window. The
 * callbacks share the Program's members and use them unchecked, so the store must be open before
 * the password is asked for or the server started, and the server must exist before it is waited
 * for or stopped. Server and share calls that may block run on a worker.
 */
#include "media/reader/program/ReaderProgram.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "formats/reader/DeviceKey.h"
#include "formats/reader/DiagnosticLog.h"
#include "formats/reader/LockTable.h"
#include "media/reader/app/ClientSettings.h"
#include "media/reader/app/Language.h"
#include "media/reader/app/ReaderStartup.h"
#include "media/reader/app/ShareMapping.h"
#include "media/reader/program/ProgramParts.h"
#include "media/reader/program/ShareWatch.h"
#include "media/reader/server/MimeManager.h"
#include "media/reader/server/Server.h"
#include "media/reader/store/FileSysAccessVDFat32.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "media/reader/webdav/DavClient.h"
#include "media/reader/webdav/Transfer.h"
#include "media/reader/windows/AboutDialog.h"
#include "media/reader/windows/ClientWarnings.h"
#include "media/reader/windows/DriveWatch.h"
#include "media/reader/windows/MainWindow.h"
#include "media/reader/windows/MessageDialog.h"
#include "media/reader/windows/PasswordDialog.h"
#include "media/reader/windows/ReaderTexts.h"
#include "media/reader/windows/TransferPopup.h"
#include "platform/Environment.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"

namespace zxp::roam {

namespace {

std::uint32_t flagsFor(MessageStyle style)
{
    switch (style) {
    case MessageStyle::Error:
        return msg::kError;
    case MessageStyle::YesNo:
        return msg::kQuestion;
    case MessageStyle::Plain:
        break;
    }
    return msg::kPlain;
}

// A step that tidies up still has to happen when no worker can be had: it runs here, and the
// windows wait for it rather than leave the share mapped or the server serving.
void offGuiThreadOrHere(const std::function<void()>& step)
{
    if (!OffGuiThread(step))
        step();
}

// Waits while events are still handled, so windows repaint and queued calls arrive during the
// pause.
void pumpFor(std::int64_t ms)
{
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(ms), &loop, &QEventLoop::quit);
    loop.exec();
}

// The popups and notices of transfers: the server's workers report here, and everything reaches
// the windows through queued calls on the GUI thread, one popup per worker.
class WindowTransfers final : public TransferObserver
{
public:
    void TransferStarted(int textId, std::string_view name) override
    {
        // The thread id is taken here, on the worker; inside the queued call it would be the GUI
        // thread's. The name is copied into a QString because the view may be gone by the time the
        // call runs.
        onGui([this, id = std::this_thread::get_id(), textId,
               text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))] {
            auto& popup = m_popups[id];
            // A second start from the same worker without an end in between replaces, and so
            // deletes, its earlier popup.
            popup = std::make_unique<TransferPopup>(static_cast<std::uint32_t>(textId), text);
            popup->Create(false);
        });
    }
    void TransferProgress(int percent) override
    {
        onGui([this, id = std::this_thread::get_id(), percent] {
            // Progress for a worker without a popup is dropped, for instance after SetWindow has
            // cleared them.
            if (const auto it = m_popups.find(id); it != m_popups.end())
                it->second->Progress(percent);
        });
    }
    void TransferEnded() override
    {
        onGui([this, id = std::this_thread::get_id()] {
            const auto it = m_popups.find(id);
            if (it == m_popups.end())
                return;
            // The popup blends out before it goes; the worker's next transfer gets a new one.
            TransferPopup* popup = it->second.get();
            // Moved out of the map before the entry is erased, otherwise the popup would die with
            // it. The plain pointer taken above then finds it in m_closing once it has closed.
            m_closing.push_back(std::move(it->second));
            m_popups.erase(it);
            popup->Close(
                [this, popup] { std::erase_if(m_closing, [popup](const auto& p) { return p.get() == popup; }); });
        });
    }
    void PostUserMessage(const std::string& text, unsigned flags) override
    {
        if (MainWindow* window = m_window.load())
            window->PostNotification(QString::fromStdString(text), flags);
    }
    // The window the run serves with; null closes every popup (on the GUI thread).
    void SetWindow(MainWindow* window)
    {
        m_window = window;
        if (window == nullptr) {
            m_popups.clear();
            m_closing.clear();
        }
    }

private:
    // Without a window the call is dropped. The window is also the call's receiver, so Qt discards
    // calls still queued when the window is destroyed.
    template <typename F> void onGui(F call)
    {
        std::lock_guard lock(m_lock);
        if (MainWindow* window = m_window.load())
            QMetaObject::invokeMethod(window, std::move(call), Qt::QueuedConnection);
    }

    // Covers the posting only. The popup containers need no lock because they are changed on the
    // GUI thread alone.
    std::mutex m_lock;
    std::atomic<MainWindow*> m_window{nullptr};
    std::map<std::thread::id, std::unique_ptr<TransferPopup>> m_popups;
    std::vector<std::unique_ptr<TransferPopup>> m_closing; // blending out
};

// Owns all that lives for one run. Members are destroyed in reverse order, so the server goes
// before the settings, the MIME manager, the context, the locks and the store it works with; keep
// that order when adding members.
class Program
{
public:
    explicit Program(ProgramOptions options) : m_options(std::move(options)) {}
    int run(const std::vector<std::string>& args);

private:
    ReaderCalls calls();
    int openStore();
    ServerStart startServer();
    int runMainWindow();
    void about(QWidget* owner);
    WarningSettings warningSettings();

    ProgramOptions m_options;
    ReaderSettings m_settings;
    std::unique_ptr<SystemDeviceIdentitySource> m_systemIdentity;
    std::unique_ptr<FileSysAccessBase> m_store;
    LockTable m_locks;
    WindowTransfers m_transfers;
    // Holds plain pointers to the store, the lock table and the transfer observer, and is filled
    // in by startServer.
    DavContext m_context;
    std::unique_ptr<CW3MFCRegistryMimeManager> m_mime;
    CW3MFCServerSettings m_serverSettings;
    std::unique_ptr<CW3MFCServer> m_server;
    std::unique_ptr<ShareMapper> m_mapper;
    std::unique_ptr<ProgressMessage> m_progress;
    SingleInstance m_instance;
    LinuxClientSettings m_client;
    // The value -1 means no davfs2 user is known, and none is then admitted to the server.
    uid_t m_davfsUid = static_cast<uid_t>(-1);
    // Empty when no mount was found or the drive lies on the root file system; then there is no
    // drive to watch.
    std::string m_driveMount;
    std::string m_keyBlockFolder;
};

void Program::about(QWidget* owner)
{
    const VersionNumbers v = ReaderVersion();
    AboutDialog dialog(m_client, ReaderVersionText(true, v.major, v.minor, v.build, v.revision), owner);
    dialog.DoModal();
}

// The callbacks keep this object's address, so the result must not outlive the Program.
WarningSettings Program::warningSettings()
{
    return {[this](const char* name, std::uint32_t fallback) { return m_settings.ReadDword(name, fallback); },
            [this](const char* name, std::uint32_t value) { m_settings.WriteDword(name, value); }};
}

// Tries the FAT32 kind of store first and the zxpenc kind only when the first reports that the
// medium is not its own. Any other failure of the first is final and goes back to the caller.
int Program::openStore()
{
    DeviceIdentitySource* identity = m_options.identity;
    // An identity source from the options is used as it is and stays the caller's. Otherwise one
    // is made and kept in a member, so that it lives as long as the store that was given its
    // pointer.
    if (identity == nullptr) {
        m_systemIdentity = std::make_unique<SystemDeviceIdentitySource>();
        identity = m_systemIdentity.get();
    }
    m_store = std::make_unique<FileSysAccessVDFat32>(identity);
    int result = m_store->OpenStore(m_keyBlockFolder, m_options.driveRoot, 0);
    if (result == kNoStoreOfThisKind) {
        m_store = std::make_unique<FileSysAccessZxpEnc>(identity);
        result = m_store->OpenStore(m_keyBlockFolder, m_options.driveRoot, 0);
        // Neither kind was found but an encrypted tree is there, so the result names the missing
        // key block instead of an unknown medium.
        if (result == kNoStoreOfThisKind && TreeWithoutKeyBlock({m_keyBlockFolder, m_options.driveRoot}))
            result = static_cast<int>(kTextKeyBlockMissing);
    }
    // A store that did not open is dropped; run relies on the null pointer to skip closing it.
    if (result != kStoreOpened)
        m_store.reset();
    return result;
}

// Fills the context and the settings first, then starts the server on a worker and reports how
// that went. Both are members because the server and its clients go on using them after this
// returns.
ServerStart Program::startServer()
{
    m_context = {m_store.get(), &m_locks};
    m_context.m_Transfers = &m_transfers;
    m_mime = std::make_unique<CW3MFCRegistryMimeManager>();
    m_serverSettings = ReaderServerSettings(m_mime.get());
    m_serverSettings.m_ServerName = ReaderServerName();
    m_serverSettings.m_IdleTimeout = 100000;
    // Only this user's own connections are served (gvfs's daemon runs as the user); davfs2's daemon
    // works as its own system user, admitted only when the share is mounted through it.
    m_serverSettings.m_AllowedPeerUids = {::getuid()};
    // Needs the choice of mount tool made in run: without davfs2, or without its user, the list
    // holds this user alone.
    if (m_mapper->UsesDavfs() && m_davfsUid != static_cast<uid_t>(-1))
        m_serverSettings.m_AllowedPeerUids.push_back(m_davfsUid);
    m_serverSettings.m_ClientClass = [this] { return std::make_unique<CMyHttpClient>(m_context); };
    m_server = std::make_unique<CW3MFCServer>();
    ServerStart start;
    if (!OffGuiThread([this, &start] { start.started = m_server->Start(&m_serverSettings); })) {
        // Start has not run here, so the reason comes from the failed worker and not from the
        // server.
        start.error = platform::toUtf8Lossy(platform::kWorkerNotStarted);
        return start;
    }
    // These are read only after OffGuiThread has joined the worker, so Start has finished writing
    // them.
    start.bindFailed = m_server->m_BindFailed;
    start.error = m_server->m_LastError;
    start.port = m_serverSettings.m_Port;
    if (start.started)
        LogServerSettings(m_serverSettings);
    return start;
}

// Builds the window's callbacks, sets up the watches and blocks in Run until the window is done.
// Store and mapper must be in place, as the callbacks and the watches use them.
int Program::runMainWindow()
{
    MainWindowCalls calls;
    calls.space = [this](std::uint64_t& total, std::uint64_t& free) { return m_store->GetSpace(total, free); };
    calls.location = [this] { return QString::fromStdString(m_mapper->Uri()); };
    // The address is copied now. With the option off, the callback stays empty.
    if (m_options.openFileManager)
        calls.openDriveWindow = [uri = m_mapper->Uri()] { OpenFileManager(uri); };
    calls.about = [this](QWidget* owner) { about(owner); };
    calls.sizeWarning = [this](QWidget* owner) {
        ClientWarningDialog warning(ClientWarningDialog::Kind::SizeLimit, m_client, true, true, true, owner);
        warning.DoModal();
    };
    calls.logOn = [] { return LogFileOn(); };
    // A share on a mount point of its own (davfs2) is watched beside the drive.
    if (m_mapper->Uri().starts_with("file://")) {
        std::vector<std::string> watched = {m_mapper->Uri().substr(7)};
        // Listed again beside the share, as run began the watch with the drive's mount alone.
        if (!m_driveMount.empty())
            watched.push_back(m_driveMount);
        DriveWatch::Instance().Watch(watched);
    }
    // A share in gvfs is watched through gio's list of mounts.
    std::unique_ptr<ShareWatch> shareWatch;
    if (m_mapper->Uri().starts_with("dav://") && !GioPath().empty())
        shareWatch = std::make_unique<ShareWatch>(m_mapper->Uri(), QString::fromStdString(GioPath()));
    MainWindow window(calls);
    // Set after construction because the callback needs the window itself.
    window.SetSwitchLog([this, &window](QWidget*) { SwitchLog(m_settings, window); });
    m_transfers.SetWindow(&window);
    // A zero timer fires only once events are being handled, so the hook runs when the window is
    // already in Run.
    if (m_options.onServing)
        QTimer::singleShot(0, &window, [this, &window] { m_options.onServing(m_mapper->Uri(), window); });
    const int result = window.Run(m_options.useTray);
    // Must come before the window is destroyed at the end of this method: workers may still report
    // transfers and would otherwise post to a dead window.
    m_transfers.SetWindow(nullptr);
    return result;
}

// The callbacks look members up when they are called, not now, so the table can be built before
// the store and the server exist. They hold this object's address and are valid only while the
// Program lives.
ReaderCalls Program::calls()
{
    ReaderCalls c;
    c.readDword = [this](const char* name, std::uint32_t fallback) { return m_settings.ReadDword(name, fallback); };
    c.writeDword = [this](const char* name, std::uint32_t value) { m_settings.WriteDword(name, value); };
    c.readString = [this](const char* name) { return m_settings.ReadString(name); };
    c.selectLanguage = [this](std::uint32_t lcid) { LoadReaderLanguage(m_options.programFolder, lcid); };
    c.userLanguage = [] { return UserDefaultLcid(); };
    c.openLogFile = [](const std::string& path) { return AppLog().OpenFile(path); };
    c.setDebugLog = [](bool on) { AppLog().SetDebugOutput(on); };
    // The line is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    c.log = [](const std::string& line) { AppLog().Log("%s", line.c_str()); };
    c.defaultLogPath = [this] { return (std::filesystem::path(m_options.driveRoot) / "zxproam.log").string(); };
    c.versionText = [] {
        const VersionNumbers v = ReaderVersion();
        return ReaderVersionText(true, v.major, v.minor, v.build, v.revision).toStdString();
    };
    c.osName = [] { return GetOsDisplayName(); };
    c.osVersion = [](unsigned& major, unsigned& minor, unsigned& build, unsigned& spMajor, unsigned& spMinor) {
        OsVersion v;
        // On failure the caller's variables keep their values.
        if (!GetOsVersion(v))
            return false;
        major = v.major;
        minor = v.minor;
        build = v.build;
        spMajor = v.servicePackMajor;
        spMinor = v.servicePackMinor;
        return true;
    };
    c.protectedRoot = [this] { return m_options.driveRoot; };
    c.programFolder = [this] { return m_options.programFolder; };
    c.openStore = [this] { return openStore(); };
    c.fullSuiteInstalled = [] { return FullSuiteInstalled(); };
    c.takeSingleInstance = [this] { return m_instance.Take(); };
    c.showRunningInstance = [] { return ShowRunningInstance(); };
    // Run on a worker, or on this thread if none can be started, so the clean-up happens either
    // way.
    c.removeStaleMappings = [this] { offGuiThreadOrHere([this] { m_mapper->RemoveStale(); }); };
    c.checkSizeLimit = [this] { return CheckDiskLimitWarning(m_client, warningSettings()); };
    c.checkProxyDetection = [this] { CheckProxyWarning(m_client, warningSettings()); };
    // The password is asked for on every run.
    c.passwordNeeded = [] { return true; };
    // The dialog reads the remaining attempts from the open store and tries each password on it.
    // The result is true only when the dialog ends with OK.
    c.askPassword = [this] {
        PasswordChecks checks;
        checks.counters = [this] {
            AttemptCounters counters;
            // Where the store cannot supply the counters, known is false and the two numbers
            // should not be relied on.
            counters.known = m_store->GetAttemptCounters(counters.limit, counters.left);
            return counters;
        };
        checks.unlock = [this](std::string_view password, bool& readOnly) {
            return m_store->UnlockStore(password, readOnly);
        };
        checks.about = [this](QWidget* owner) { about(owner); };
        PasswordDialog dialog(checks);
        return dialog.DoModal() == ui::IDOK;
    };
    c.showProgress = [this](std::uint32_t id) {
        m_progress = std::make_unique<ProgressMessage>();
        m_progress->Show(ReaderString(id));
    };
    // May be called when no progress is showing, as nothing happens then.
    c.closeProgress = [this] {
        if (m_progress)
            m_progress->Close();
        m_progress.reset();
    };
    c.message = [](std::uint32_t id, MessageStyle style) {
        return ShowMessage(ReaderString(id), flagsFor(style)) == ui::IDOK;
    };
    c.messageText = [](const std::string& text, MessageStyle style) {
        return ShowMessage(QString::fromStdString(text), flagsFor(style)) == ui::IDOK;
    };
    c.linkMessage = [] {
        MessageDialog dialog(true);
        dialog.SetLink(QString::fromUtf16(brand::kWebHost), QString::fromUtf16(brand::kWebAddress));
        dialog.Run({}, ReaderString(kTextMadeElsewhere), msg::kError | msg::kBrandCaption);
    };
    c.startServer = [this] { return startServer(); };
    c.waitForWorkers = [this] {
        bool ready = false;
        // The left side returns after the worker has been joined, so ready is final when it is
        // read. A worker that could not start gives false, just as a failed wait does.
        return OffGuiThread([this, &ready] { ready = m_server->GetThreadPool().WaitForClientsInitialised(); }) && ready;
    };
    c.stopServer = [this] { offGuiThreadOrHere([this] { m_server->Stop(); }); };
    c.connect = [this](std::uint16_t port) {
        bool connected = false;
        // Unlike the clean-up steps, this is not repeated on the GUI thread when no worker starts;
        // the connection then counts as failed.
        return OffGuiThread([this, port, &connected] {
                   connected = m_mapper->Connect(port, VolumeLabelOf(m_options.driveRoot));
               }) &&
               connected;
    };
    c.disconnect = [this] { offGuiThreadOrHere([this] { m_mapper->Disconnect(); }); };
    c.runMainWindow = [this] { return runMainWindow(); };
    // The steady clock never jumps when the system time is set. Its values are good for measuring
    // intervals, not for telling the time of day.
    c.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    c.sleepMs = [](std::int64_t ms) { pumpFor(ms); };
    return c;
}

// Settles the paths, makes the share mapper, starts watching the drive and hands over to
// RunReader, whose result becomes the program's. The callbacks rely on the first two steps, so
// they have to come before it.
int Program::run(const std::vector<std::string>& args)
{
    if (m_options.programFolder.empty())
        m_options.programFolder = platform::executableDir().string();
    // The root from the options may be empty. The answer replaces it, and from here on the rest of
    // the run uses the settled folders.
    const MediumPlaces places = FindMediumPlaces(m_options.programFolder, m_options.driveRoot);
    m_options.driveRoot = places.driveRoot;
    m_keyBlockFolder = places.keyBlockFolder;
    m_mapper = std::make_unique<ShareMapper>(GioRunner(), DefaultMappingRecordFile(), DefaultBookmarksFile());
    using Tool = ProgramOptions::MountTool;
    // Used when asked for by name, or automatically when gio is missing and the program runs as
    // root, which mounting through davfs2 normally needs.
    if (m_options.mountTool == Tool::Davfs ||
        (m_options.mountTool == Tool::Automatic && GioPath().empty() && ::geteuid() == 0)) {
        m_mapper->UseDavfs(SystemDavfs());
        m_davfsUid = DavfsUserUid();
    }
    // The mount that holds the drive (its root may be a folder inside it); the system's own root
    // file system is never pulled.
    MountInfo driveMount;
    // For a root of /media/usb/data this stores /media/usb.
    if (FindMount(m_options.driveRoot, driveMount) && driveMount.mountPoint != "/")
        m_driveMount = driveMount.mountPoint;
    if (!m_driveMount.empty())
        DriveWatch::Instance().Watch({m_driveMount});
    const int result = RunReader(args, calls());
    // An empty list ends the watch before the parts below are taken down.
    DriveWatch::Instance().Watch({});
    AppLog().Log("Exit instance\n");
    // The server goes before the store, because its clients reach the store through the plain
    // pointer in m_context.
    m_server.reset();
    if (m_store)
        m_store->CloseStore();
    m_store.reset();
    // Closed last, so that the steps above can still write to the log.
    AppLog().CloseFile();
    return result;
}

} // namespace

// Sorts the arguments into options and the rest: "--root", "/mnt/x", "--no-tray", "abc" sets the
// root to /mnt/x, turns the tray off and leaves "abc" in runArgs. On failure error says why, and
// options read before the bad one have already been applied.
bool ParseProgramArguments(const std::vector<std::string>& args, ProgramOptions& options,
                           std::vector<std::string>& runArgs, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = "--root needs a folder";
                return false;
            }
            // The increment steps over the folder so that it is not read as an argument of its
            // own.
            options.driveRoot = args[++i];
        } else if (args[i] == "--no-tray") {
            options.useTray = false;
        } else if (args[i].starts_with("--")) {
            error = "unknown option " + args[i];
            return false;
        } else {
            runArgs.push_back(args[i]);
        }
    }
    return true;
}

// The Program lives exactly as long as this call, so its instance mutex is given up when the call
// returns.
int RunReaderProgram(const std::vector<std::string>& runArgs, ProgramOptions options)
{
    Program program(std::move(options));
    return program.run(runArgs);
}

} // namespace zxp::roam
