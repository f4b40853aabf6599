/*
 * Answers the standalone tool's questions about the machine by passing them to the service client
 * library, the front-end API, the registry, the disk model and the login manager. One host object
 * serves the process and keeps no state of its own but the instance mutex. The disk list lives in
 * the shared disk model: refreshDisks fills it, and the boot disk check, the disk management
 * dialog and the full wizard then read it as it stands, so a refresh has to come first. Dialogs
 * are run here with call objects and disk snapshots built for that one run.
 */
#include "disk/standalone/ui/LibraryHost.h"

#include <QDBusConnection>
#include <QStandardPaths>

#include <unistd.h>

#include <fstream>

#include "base/ByteOrder.h"
#include "base/codes/DiskModelCodes.h"
#include "clients/keyboard/ZxpUkils.h"
#include "clients/service/ZxpComm.h"
#include "common/diskmodel/DiskModel.h"
#include "disk/standalone/ui/EncryptWizard.h"
#include "disk/standalone/ui/ManageDlg.h"
#include "disk/standalone/ui/SdeCalls.h"
#include "disk/standalone/ui/SdeTexts.h"
#include "disk/standalone/ui/UserDialogs.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"
#include "ui/Prompts.h"
#include "ui/session/Restart.h"

namespace zxp::sde {

namespace {

// Instances find each other by this name alone, so a build with a different name would run beside
// an older one.
constexpr std::u16string_view kInstanceMutex = u"27806552-73EC-44cf-BCCC-DFCA46FC44CB";
constexpr char16_t kDriverParameters[] = u"System\\CurrentControlSet\\Services\\zxpfde\\Parameters";

// The audit session of this process; 0 when the kernel keeps none.
std::uint32_t auditSession()
{
    // The kernel reports an unset audit session as 4294967295 (0xFFFFFFFF). Reading into 64 bits
    // lets that value arrive intact, and the range test turns it into 0, as does a missing or
    // unreadable file.
    std::ifstream in("/proc/self/sessionid");
    std::uint64_t id = 0;
    if (!(in >> id) || id > 0xFFFFFFFEu)
        return 0;
    return static_cast<std::uint32_t>(id);
}

class Host final : public SdeHost
{
public:
    bool diagnosticsEnabled() override
    {
        // A missing key, a missing value and a stored 0 all mean that diagnostics are off.
        platform::RegistryKey key;
        if (key.open(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Diagnostics") != win::ERROR_SUCCESS)
            return false;
        return key.readDword(u"zxpsde").value_or(0) != 0;
    }
    std::filesystem::path documentsFolder() override
    {
        // Qt gives an empty string when it knows no such folder; the empty path passes that on,
        // and openDiagnosticLog reports it.
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        return folder.isEmpty() ? std::filesystem::path{} : std::filesystem::path(folder.toStdString());
    }
    bool grabInstance() override
    {
        // Held until the process ends. A mutex that exists, or one this process may not open,
        // belongs to another instance.
        return m_instance.create(kInstanceMutex) == win::ERROR_SUCCESS;
    }
    bool isEnterpriseClient() override { return ZxpFEApi_IsEnterpriseClient() != 0; }
    bool isAdministrator() override { return ZxpFEApi_IsNTAdministrator() != 0; }
    bool isServiceRunning() override { return ZXPCOMM_IsServiceRunning() != 0; }
    std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) override
    {
        // The library fills a BOOL, so a local one is needed. loggedIn is written even when the
        // call fails, which is why callers must test the result as well.
        win::BOOL in = 0;
        const std::uint32_t result = ZxpFEApi_GetLoggedInToken(&serial, &in);
        loggedIn = in != 0;
        return result;
    }
    std::uint32_t checkUninstallConditions() override { return ZXPCOMM_FDE_CheckUninstallConditions(); }
    std::uint32_t safeStartValue() override
    {
        platform::RegistryKey key;
        // A missing key, a missing value or fewer than four bytes reads as 0, which startUp cannot
        // tell from a stored 0.
        if (key.open(win::HKEY_LOCAL_MACHINE, kDriverParameters) != win::ERROR_SUCCESS)
            return 0;
        // Whatever type the value was written with, its first four bytes are the number.
        win::DWORD type = 0;
        std::vector<std::uint8_t> data;
        if (key.readValue(u"SafeStart", type, data) != win::ERROR_SUCCESS || data.size() < 4)
            return 0;
        // The bytes are little-endian whatever the machine: 02 00 00 00 gives 2.
        return loadLe32(data.data());
    }
    bool canRestart() override { return ui::mayRestart(QDBusConnection::systemBus()); }
    // Both results are dropped, so a failed binding does not stop the start by itself.
    void bindService() override
    {
        const uid_t uid = ::getuid();
        (void)ZXPCOMM_InitDLL(&uid);
        (void)ZXPCOMM_SetSessionID(auditSession());
    }
    std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) override
    {
        // The call wants a place for this second value, but nobody here uses it.
        std::uint32_t earlier = 0;
        return ZXPCOMM_FDE_GetNewWorkstationID(guid.data(), &earlier);
    }
    std::uint32_t isEfi() override { return ZXPCOMM_FDE_IsEFI(); }

    std::uint32_t refreshDisks(DiskSummary& summary) override
    {
        diskmodel::CDiskModel& model = diskmodel::TheDiskModel();
        summary = DiskSummary{};
        // The summary was emptied first, so after a failure the caller sees no disks rather than
        // those of an earlier refresh.
        if (const std::uint32_t result = model.Refresh(); result != 0)
            return result;
        // The total counts every disk in the model, the candidates only those that pass the
        // filter. A machine with one removable disk gives a total of 1 and no candidates.
        summary.total = model.disks().size();
        for (const auto& [number, disk] : model.disks()) {
            if (isCandidateDisk(disk->busType, disk->removable, disk->geometryRead))
                summary.candidates.push_back(number);
        }
        return 0;
    }
    std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) override
    {
        return ZXPCOMM_FDE_GetDriveScheme(disk, &scheme);
    }
    std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) override
    {
        // Only the state goes back to the caller; the progress figures are there to satisfy the
        // call.
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint8_t second = 0;
        return ZXPCOMM_FDE_QueryProgressEx(disk, &done, &total, &state, &second);
    }
    std::uint32_t checkBootDisk() override { return checkSystemOnBootDisk(diskmodel::TheDiskModel()); }

    int runDiskManagement(QWidget* owner, bool converting) override
    {
        // Declared before the dialog so that it is destroyed after it: the dialog is handed a
        // reference, not ownership.
        const std::unique_ptr<ManageCalls> calls = serviceManageCalls([this] { return launchProgressApp(); });
        CManageDlg manage(serviceCalls(), *calls, diskSnapshots(diskmodel::TheDiskModel()), converting,
                          isEnterpriseClient(), owner);
        return manage.DoModal();
    }
    int runWizard(QWidget* owner, bool full) override
    {
        const std::unique_ptr<WizardCalls> calls = serviceWizardCalls(
            [this] { return launchProgressApp(); }, [this](const QString& address) { openAddress(address); });
        WizardOptions options;
        options.canRestart = canRestart();
        // The Safe Start form gets neither disks nor the keyboard library; both serve the
        // encryption pages.
        if (full) {
            options.disks = diskSnapshots(diskmodel::TheDiskModel());
            // The user page asks which layouts the pre-boot side has.
            ZXPUKILS_Initialize();
        }
        int result = ui::IDCANCEL;
        {
            // The inner scope destroys the sheet, and with it the user page's keyboard check,
            // before the keyboard library is shut down below.
            CEncryptWizSheet sheet(full, serviceCalls(), *calls, std::move(options), owner);
            result = sheet.DoModal();
        }
        // Must test the same condition as the initialization above, so that the two calls stay
        // paired.
        if (full)
            ZXPUKILS_Uninitialize();
        return result;
    }
    void runUserManagement(QWidget* owner) override
    {
        // Add User asks which layouts the pre-boot side has: the session's layouts as they are now,
        // with any the user added since the tool last looked.
        ZXPUKILS_Initialize();
        {
            // Scoped like the wizard's sheet, so the dialog is gone before the library it uses is
            // shut down.
            CUserMgnt users(serviceCalls(), owner, {}, isEnterpriseClient());
            users.DoModal();
        }
        ZXPUKILS_Uninitialize();
    }
    std::uint32_t restart() override
    {
        // The cause of a refusal is not kept: callers learn only that the restart did not go
        // through.
        return ui::restartMachine(QDBusConnection::systemBus()) ? 0 : win::ERROR_ACCESS_DENIED;
    }
    std::uint32_t launchProgressApp() override
    {
        // It starts in the folder it is started from, whether or not an install folder is configured.
        platform::StartOptions options;
        options.workingDir = platform::placePath(platform::Place::InstallDir);
        const std::vector<std::string> args{"/encrypt"};
        return platform::startProgram("zxpepic64.exe", args, options);
    }
    void openAddress(const QString& address) override { (void)platform::openAddress(address.toStdString()); }

private:
    // Lives as long as the static host, which is what keeps the instance claimed until the process
    // ends.
    platform::NamedMutex m_instance;
};

} // namespace

// Copies what the dialogs need out of the model, so a later refresh does not change a list already
// handed over.
std::vector<DiskSnapshot> diskSnapshots(const diskmodel::CDiskModel& model)
{
    std::vector<DiskSnapshot> snapshots;
    for (const auto& [number, disk] : model.disks()) {
        // Stricter than refreshDisks: a candidate disk with neither an MBR nor a GPT layout is
        // counted there but left out here.
        if (!isCandidateDisk(disk->busType, disk->removable, disk->geometryRead) ||
            (disk->partitionStyle != diskmodel::kStyleMbr && disk->partitionStyle != diskmodel::kStyleGpt))
            continue;
        DiskSnapshot snapshot;
        snapshot.number = number;
        snapshot.style = disk->partitionStyle;
        snapshot.dynamic = disk->dynamic;
        snapshot.supported = disk->supported;
        snapshot.partitionEntries = disk->partitions.size();
        snapshot.displayName = disk->displayName;
        snapshot.busType = disk->busType;
        // The model keeps volumes by starting offset, so they come in disk order.
        for (const auto& [offset, volume] : disk->volumes) {
            VolumeSnapshot v;
            v.letterIndex = volume->letterIndex;
            v.label = volume->label;
            v.start = offset;
            v.length = volume->extentLength;
            const std::uint32_t n = volume->partitionNumber;
            // Partition numbers start at 1 while the list starts at 0. With three partitions,
            // number 3 reads entry 2; numbers 0 and 4 match nothing, and the volume is still
            // listed but without partition details.
            if (n >= 1 && n <= disk->partitions.size()) {
                const diskmodel::CPartition& partition = *disk->partitions[n - 1];
                v.hasPartition = true;
                v.selector = partition.bit;
                v.encryptable = partition.IsEncryptable();
            }
            snapshot.volumes.push_back(std::move(v));
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

std::uint32_t checkSystemOnBootDisk(const diskmodel::CDiskModel& model)
{
    // Without this test an unbuilt model would be searched as if the machine had no disks.
    if (!model.built())
        return codes::diskmodel::ModelNotBuilt;
    std::uint32_t boot = 0;
    if (const std::uint32_t result = model.FindBootDisk(boot); result != 0)
        return result;
    // The running system is the volume mounted at the root.
    for (const auto& [number, disk] : model.disks()) {
        for (const auto& [offset, volume] : disk->volumes) {
            // The first volume mounted at the root decides. If it is on disk 1 while the machine
            // starts from disk 0, the answer is SystemNotOnBootDisk; SystemDiskNotFound is left
            // for a model without such a volume.
            if (volume->mountPoint == "/")
                return number == boot ? 0 : codes::diskmodel::SystemNotOnBootDisk;
        }
    }
    return codes::diskmodel::SystemDiskNotFound;
}

SdeHost& libraryHost()
{
    // Built on the first call and shared from then on; a second host would hold a mutex object of
    // its own.
    static Host host;
    return host;
}

} // namespace zxp::sde
