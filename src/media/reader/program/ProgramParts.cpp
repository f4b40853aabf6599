/*
 * Holds the program's helpers that reach outside it: settings in the registry, the single-instance
 * mutex, the log switch, the search for the medium and a way to run blocking work beside the GUI.
 * They are mostly independent of each other; SwitchLog stores its choice through ReaderSettings,
 * and the server name is built from the version record. Failures come back as fallbacks, empty
 * strings or false, and failed settings writes are dropped.
 */
#include "media/reader/program/ProgramParts.h"

#include <QEventLoop>
#include <QString>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/Version.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "devices/devicelink/DeviceLink.h"
#include "formats/reader/DeviceKey.h"
#include "formats/reader/DiagnosticLog.h"
#include "media/reader/windows/MainWindow.h"
#include "media/reader/windows/MessageDialog.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "platform/sys/Worker.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"

namespace zxp::roam {

namespace {

constexpr char16_t kSettingsKey[] = u"Software\\Zentrox+ Roam";
constexpr char16_t kInstanceName[] = u"{3255a962-bae2-4cb1-b33b-6cda8657371d}";
constexpr win::UINT kWmCommand = 0x0111;
constexpr const char* kLogFileFailed =
    "The log file could not be written to.\n\nPlease make sure the log file location exists and is writeable.";

// Read by the drive writers from the program file itself; kept whole by the linker.
[[gnu::used]] const auto kVersionRecord =
    MakeVersionRecord({static_cast<std::uint16_t>(kVersionMajor), static_cast<std::uint16_t>(kVersionMinor),
                       static_cast<std::uint16_t>(kVersionPatch), 0});

std::u16string wide(const char* text)
{
    return platform::toUtf16Lossy(text);
}

} // namespace

// Opens the key without creating it, so reading leaves nothing behind. A missing key and a missing
// value both give the fallback.
std::uint32_t ReaderSettings::ReadDword(const char* name, std::uint32_t fallback) const
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey) != 0)
        return fallback;
    return key.readDword(wide(name)).value_or(fallback);
}

// Creates the key when it does not exist yet. A write that fails is ignored, and the next read
// then gives the old value or the fallback.
void ReaderSettings::WriteDword(const char* name, std::uint32_t value) const
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey) == 0)
        (void)key.writeDword(wide(name), value);
}

// Empty also stands for a missing key, a missing value or text that does not convert to UTF-8;
// callers cannot tell these from a stored empty string.
std::string ReaderSettings::ReadString(const char* name) const
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_CURRENT_USER, kSettingsKey) != 0)
        return {};
    const auto text = key.readString(wide(name));
    return text ? platform::toUtf8(*text).value_or(std::string()) : std::string();
}

void ReaderSettings::WriteString(const char* name, const std::string& value) const
{
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, kSettingsKey) == 0)
        (void)key.writeString(wide(name), wide(value.c_str()));
}

SingleInstance::~SingleInstance()
{
    if (m_handle != nullptr)
        win::CloseHandle(m_handle);
}

// Calling it again on the object that already holds the mutex succeeds without a second handle.
bool SingleInstance::Take()
{
    if (m_handle != nullptr)
        return true;
    win::HANDLE handle = win::CreateMutexW(nullptr, FALSE, kInstanceName);
    // Read at once, before another call can overwrite it: CreateMutexW returns a valid handle for
    // an existing mutex too, and only this code tells the two apart.
    const auto error = win::GetLastError();
    if (handle == nullptr)
        return false;
    if (error == win::ERROR_ALREADY_EXISTS) {
        // Keeping this handle would keep the name alive after the first reader has ended, and
        // block later starts.
        win::CloseHandle(handle);
        return false;
    }
    m_handle = handle;
    return true;
}

// The message is only queued: true means it was posted, not that the other reader has acted on it.
bool ShowRunningInstance()
{
    const win::HWND window = win::FindWindowW(nullptr, kMainWindowTitle);
    return window != nullptr && win::PostMessageW(window, kWmCommand, kCommandShowDrive, 0) != FALSE;
}

bool FullSuiteInstalled()
{
    devicelink::DeviceHandle device;
    device.setTimeout(2000);
    const bool present = device.open(devicelink::devicePath(folderfilter::kFilterDeviceName));
    device.close();
    return present;
}

void OpenFileManager(const std::string& uri)
{
    const std::string args[] = {uri};
    (void)platform::runSystemTool("xdg-open", args);
}

bool LogFileOn()
{
    return AppLog().IsOn();
}

void SwitchLog(const ReaderSettings& settings, MainWindow& window)
{
    if (AppLog().IsOn()) {
        AppLog().SetDebugOutput(false);
        AppLog().CloseFile();
        settings.WriteDword("LogToDebug", 0);
        settings.WriteDword("LogToFile", 0);
        window.PostNotification(QStringLiteral("Logging Disabled"), 0);
        return;
    }
    ui::FileDialogRequest request;
    request.owner = &window;
    request.defaultExtension = QStringLiteral("log");
    request.filters = {{QStringLiteral("Log Files (*.log)"), QStringLiteral("*.log")}};
    const auto path = ui::PromptService::saveFile(request);
    if (!path)
        return;
    // Settings are written only after the file has opened, so a cancelled dialog or a failed open
    // leaves them unchanged.
    if (!AppLog().OpenFile(path->toStdString())) {
        ShowMessage(QString::fromLatin1(kLogFileFailed), msg::kError);
        return;
    }
    window.PostNotification(QStringLiteral("Logging Enabled\n\nTo produce a full log please restart Zentrox+ Roam"), 0);
    settings.WriteDword("LogToFile", 1);
    settings.WriteString("LogFilename", path->toStdString());
}

// Puts each number together from two bytes of the record, low byte first: the bytes 0x02, 0x01
// give 0x0102 = 258.
VersionNumbers ReaderVersion()
{
    const auto& r = kVersionRecord;
    return {static_cast<std::uint16_t>(r[12] | (r[13] << 8)), static_cast<std::uint16_t>(r[14] | (r[15] << 8)),
            static_cast<std::uint16_t>(r[16] | (r[17] << 8)), static_cast<std::uint16_t>(r[18] | (r[19] << 8))};
}

std::string ReaderServerName()
{
    const VersionNumbers version = ReaderVersion();
    return "Zentrox+Roam/" + std::to_string(version.major) + "." + std::to_string(version.minor);
}

MediumPlaces FindMediumPlaces(const std::string& programFolder, const std::string& givenRoot)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // With the error code passed in, a missing or unreadable folder counts as having no block
    // instead of throwing.
    const auto hasBlock = [&](const fs::path& folder) { return fs::is_regular_file(folder / "zxpmblk.dat", ec); };
    MediumPlaces places{programFolder, givenRoot};
    if (givenRoot.empty()) {
        MountInfo mount;
        const bool discBeside = hasBlock(programFolder) && fs::is_directory(fs::path(programFolder) / "zxpenc", ec);
        // A program in /media/usb/ZXPRoam without a zxpenc folder beside it gets the mount point
        // /media/usb as root. With both the block and zxpenc beside it, or when no mount is found,
        // its own folder is the root.
        places.driveRoot = discBeside || !FindMount(programFolder, mount) ? programFolder : mount.mountPoint;
        return places;
    }
    // A block beside the program wins over one under the given root. If neither place has one, the
    // key block folder stays the program's.
    if (hasBlock(programFolder))
        return places;
    for (const fs::path& folder : {fs::path(givenRoot), fs::path(givenRoot) / "ZXPRoam"})
        if (hasBlock(folder)) {
            places.keyBlockFolder = folder.string();
            break;
        }
    return places;
}

bool TreeWithoutKeyBlock(const MediumPlaces& places)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    return fs::is_directory(fs::path(places.driveRoot) / "zxpenc", ec) &&
           !fs::exists(fs::path(places.keyBlockFolder) / "zxpmblk.dat", ec);
}

// The worker uses loop, done and step by reference, which holds only because it is joined before
// this returns. The caller's events are handled meanwhile, so its own code may be entered again.
bool OffGuiThread(const std::function<void()>& step)
{
    QEventLoop loop;
    std::atomic<bool> done{false};
    std::thread worker;
    const bool started = platform::startWorker(worker, [&] {
        step();
        // Set before the quit is queued. If the step is over before the check below, the loop is
        // never entered; if it ends between the check and exec, the queued quit still arrives and
        // ends the loop.
        done = true;
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (!started)
        return false;
    if (!done)
        loop.exec();
    worker.join();
    return true;
}

} // namespace zxp::roam
