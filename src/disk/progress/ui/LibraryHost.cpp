/*
 * Binds the progress indicator's host interface to the real machine: ZXPCOMM for the disks, the
 * disk model for drives, the registry for settings, and the desktop for tray, message boxes and
 * launcher progress. Host owns all of these and passes the owner's callbacks on to the tray. One
 * instance runs per named mutex. While its dialog is up, Host also keeps a window endpoint that a
 * second instance finds by class and title, and a message there makes the first one rebuild its
 * list.
 */
#include "disk/progress/ui/LibraryHost.h"

#include <QSocketNotifier>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include "clients/service/ZxpComm.h"
#include "common/diskmodel/DiskModel.h"
#include "common/servicecalls/ServiceWait.h"
#include "disk/progress/CompletionTime.h"
#include "disk/progress/EpicTexts.h"
#include "disk/progress/ui/DesktopTray.h"
#include "disk/progress/ui/LauncherEntry.h"
#include "disk/progress/ui/PowerEvents.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/ipc/MessageBus.h"
#include "platform/named/NamedObjects.h"
#include "platform/registry/RegistryKey.h"
#include "ui/Prompts.h"

namespace zxp::epic {

namespace {

// Each instance must use the same name, or two of them could run side by side.
constexpr std::u16string_view kInstanceMutex = u"F1C485A3-BD00-473f-886B-07EB0B05801F";
constexpr char16_t kDialogClass[] = u"#32770";
// Sent by restartOtherInstance() and awaited by the endpoint in dialogShown(); both sides must
// agree on the number.
constexpr win::UINT UM_RESTARTPROGRESS = 0x8016;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDelta = 11644473600ull;

// The kernel reports 4294967295 when the process has no audit session. That value, like an
// unreadable file, becomes 0; reading into 64 bits lets the range check catch larger numbers too.
std::uint32_t auditSession()
{
    std::ifstream in("/proc/self/sessionid");
    std::uint64_t id = 0;
    if (!(in >> id) || id > 0xFFFFFFFEu)
        return 0;
    return static_cast<std::uint32_t>(id);
}

class Host final : public EpicHost
{
public:
    // The tray keeps a reference to m_events, so it gets the member and not the parameter, which
    // is gone after construction.
    explicit Host(LibraryHostEvents events) : m_events(std::move(events)), m_tray(makeDesktopTray(m_events)) {}

    // ---- ProgressCalls ----
    std::uint32_t query(std::uint32_t disk, DiskQuery& answer) override
    {
        answer = {};
        // The library writes single bytes, so state and type go through locals before they are
        // widened into the answer.
        std::uint8_t state = 0, type = 0;
        const std::uint32_t st = ZXPCOMM_FDE_QueryProgressEx(disk, &answer.current, &answer.total, &state, &type);
        answer.state = state;
        answer.type = type;
        return st;
    }
    std::vector<std::uint32_t> fixedDisks() override
    {
        // The fixed disks in the order of their drive slots, each once; disks without a slot
        // follow in number order.
        diskmodel::CDiskModel& model = diskmodel::TheDiskModel();
        std::vector<std::uint32_t> disks;
        // A failed refresh is fatal only if no model was ever built; otherwise the earlier model
        // still serves.
        if (model.Refresh() != 0 && !model.built())
            return disks;
        std::set<std::uint32_t> seen;
        // With C: and D: on disk 0 and E: on disk 1 this yields 0, 1: the second letter of disk 0
        // finds its number already in `seen`.
        for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
            diskmodel::CPhysicalDisk* disk = nullptr;
            if (model.FindDiskOfDriveLetter(letter, disk) == 0 && disk != nullptr && !disk->removable &&
                seen.insert(disk->diskNumber).second)
                disks.push_back(disk->diskNumber);
        }
        // Picks up fixed disks that no drive letter led to, such as one without a mounted volume.
        for (const auto& [number, disk] : model.disks())
            if (!disk->removable && seen.insert(number).second)
                disks.push_back(number);
        return disks;
    }
    std::uint32_t driveMask() override
    {
        diskmodel::CDiskModel& model = diskmodel::TheDiskModel();
        (void)model.Refresh();
        return model.logicalDriveMask();
    }
    std::uint32_t driveType(char16_t letter) override
    {
        diskmodel::CPhysicalDisk* disk = nullptr;
        // A failed lookup and a null disk both count as "no such drive".
        if (diskmodel::TheDiskModel().FindDiskOfDriveLetter(letter, disk) != 0 || disk == nullptr)
            return 1;
        return disk->removable ? 2 : 3;
    }
    std::uint32_t resumeAll() override { return ZXPCOMM_FDE_ResumeEncryption(0xFFFFFFFF); }
    void finalizeDecrypt() override { (void)ZXPCOMM_FDE_FinalizeDecrypt(0, nullptr, 1); }
    bool isEnterpriseClient() override { return ZxpFEApi_IsEnterpriseClient() != 0; }
    void runEnterpriseClient() override { ZxpFEApi_RunEnterpriseClient(); }
    std::uint64_t nowFileTime() override
    {
        // Wall-clock time cut to whole 100 ns units, then moved from the 1970 epoch to 1601. At
        // Unix time 0 the result is 11644473600 * kFileTimeSecond.
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto hundreds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
        return static_cast<std::uint64_t>(hundreds) + kEpochDelta * kFileTimeSecond;
    }
    std::u16string completionText(std::uint64_t completion, std::uint64_t now) override
    {
        return completionTimeText(completion, now);
    }
    void showResumeError(const std::u16string& text) override
    {
        message(nullptr, text, epicText(ids::ResumeCaption), MessageIcon::Error);
    }

    // ---- start-up ----
    bool installNeedsReboot() override { return ZxpFEApi_TestInstallNeedsReboot() != 0; }
    bool grabInstance() override
    {
        // Held until the process ends; a mutex that exists belongs to another instance.
        return m_instance.create(kInstanceMutex) == win::ERROR_SUCCESS;
    }
    // Works only while the other instance's dialog is up, as the endpoint exists no longer than
    // that. The title must also match, so both instances need the same dialog text.
    bool restartOtherInstance() override
    {
        const std::u16string title = epicText(ids::DialogTitle);
        const win::HWND other = win::FindWindowW(kDialogClass, title.c_str());
        if (other == nullptr)
            return false;
        win::SendMessageW(other, UM_RESTARTPROGRESS, 0, 0);
        return true;
    }
    std::uint8_t waitForService() override
    {
        common::ServiceWaitOptions options;
        options.numbering = common::ServiceWaitNumbering::ProgressIndicator;
        return common::WaitForServiceRunning(options);
    }
    void bindService() override
    {
        const uid_t uid = ::getuid();
        (void)ZXPCOMM_InitDLL(&uid);
        (void)ZXPCOMM_SetSessionID(auditSession());
    }
    bool automaticStart() override
    {
        const auto calls = makeLibraryAutoStartCalls();
        return automaticEncryptionStart(*calls);
    }
    std::uint32_t cleanupEsp() override { return ZXPCOMM_FDE_CleanupESP(); }
    // A missing key and a missing value both give 0; the default of 5 minutes is not applied here.
    std::uint32_t startupDelayMinutes() override
    {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client") != win::ERROR_SUCCESS)
            return 0;
        return key.readDword(u"FDEStartupDelayMins").value_or(0);
    }
    std::optional<std::uint32_t> deploymentPeriodMinutes() override
    {
        platform::RegistryKey key;
        // A missing key means unmanaged and gives no value, while a key without the value gives
        // 60. A stored 0 is returned as 0.
        if (key.open(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl") != win::ERROR_SUCCESS)
            return std::nullopt;
        return key.readDword(u"DeploymentPeriod_Mins").value_or(60);
    }
    bool onMains() override { return mainsOnline(); }

    // ---- windows ----
    TrayPort& tray() override { return *m_tray; }
    // Only a Yes returns true, so boxes with just an OK button return false whatever the user
    // does.
    bool message(QWidget* owner, const std::u16string& text, const std::u16string& caption, MessageIcon icon) override
    {
        std::uint32_t style = ui::MB_OK | ui::MB_ICONERROR;
        if (icon == MessageIcon::Question)
            style = ui::MB_YESNO | ui::MB_ICONQUESTION;
        else if (icon == MessageIcon::Information)
            style = ui::MB_OK | ui::MB_ICONASTERISK;
        return ui::PromptService::messageBox(owner, QString::fromStdU16String(text), QString::fromStdU16String(caption),
                                             style) == ui::IDYES;
    }
    void taskbarProgress(TaskbarState state, std::uint32_t percent) override { m_launcher.show(state, percent); }
    void dialogShown(QWidget*, std::function<void()> restart) override
    {
        // Stored before the endpoint opens, so a restart message cannot arrive while there is
        // nothing to call.
        m_restart = std::move(restart);
        (void)m_endpoint.create(kDialogClass, epicText(ids::DialogTitle),
                                [this](win::HWND, win::UINT message, win::WPARAM, win::LPARAM) -> win::LRESULT {
                                    if (message == UM_RESTARTPROGRESS && m_restart)
                                        m_restart();
                                    return 0;
                                });
        // Messages are delivered from the Qt event loop: the notifier wakes when the endpoint's
        // descriptor is readable, and dispatchPending() then runs the handler above. If the
        // endpoint could not be opened, the dialog still works but cannot be found by a second
        // instance.
        if (m_endpoint.isOpen()) {
            m_notifier = std::make_unique<QSocketNotifier>(m_endpoint.pollFd(), QSocketNotifier::Read);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { m_endpoint.dispatchPending(); });
        }
    }
    void dialogGone() override
    {
        // The notifier watches the endpoint's descriptor, so it must go before that descriptor is
        // closed.
        m_notifier.reset();
        m_endpoint.close();
        m_restart = nullptr;
    }

private:
    // Must stay declared before m_tray: it is then built first and destroyed last, and the tray's
    // reference to it stays valid.
    LibraryHostEvents m_events;
    std::unique_ptr<TrayPort> m_tray;
    platform::NamedMutex m_instance;
    LauncherEntry m_launcher{QDBusConnection::sessionBus(), QStringLiteral("application://zxpepic.desktop")};
    // Declared before m_notifier, so that destruction also removes the notifier first, as
    // dialogGone() does.
    platform::WindowEndpoint m_endpoint;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::function<void()> m_restart;
};

} // namespace

// The callbacks move into the host, so they must be filled in before this call.
std::unique_ptr<EpicHost> makeLibraryHost(LibraryHostEvents events)
{
    return std::make_unique<Host>(std::move(events));
}

} // namespace zxp::epic
