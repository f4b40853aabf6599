#pragma once
// What the standalone tool's start-up and main dialog ask of the machine, the service and the
// front end, and the windows and programs they open. The program binds it to the libraries; tests
// answer with any machine state and record what was opened.
#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zxp::sde {

// Sub-dialog results the main dialog acts on.
inline constexpr int kDecryptionStarted = 1234;
inline constexpr int kWizardFinished = 12325;

struct DiskSummary
{
    std::size_t total = 0;                 // every disk of the model
    std::vector<std::uint32_t> candidates; // the disk numbers full-disk encryption may use, ascending
};

class SdeHost
{
public:
    virtual ~SdeHost() = default;

    // ---- start-up ----
    // The user's switch for the tool's diagnostic log (HKCU Software\Zentrox\Diagnostics, "zxpsde").
    virtual bool diagnosticsEnabled() { return false; }
    // The user's documents folder; empty when it cannot be told.
    virtual std::filesystem::path documentsFolder() { return {}; }
    // Holds the tool's one-per-machine lock for the life of the process; false when another
    // instance holds it or it cannot be made.
    virtual bool grabInstance() = 0;
    virtual bool isEnterpriseClient() = 0;
    virtual bool isAdministrator() = 0;
    virtual bool isServiceRunning() = 0;
    // 0 and whether a key-file is logged in.
    virtual std::uint32_t loggedInToken(std::uint32_t& serial, bool& loggedIn) = 0;
    // 0 while full-disk encryption is not in use.
    virtual std::uint32_t checkUninstallConditions() = 0;
    // The driver's "SafeStart" value, 0 when it is missing.
    virtual std::uint32_t safeStartValue() = 0;
    // The session may restart the machine.
    virtual bool canRestart() = 0;
    // The service client library takes this process's user and audit session.
    virtual void bindService() = 0;
    virtual std::uint32_t workstationId(std::array<std::uint8_t, 16>& guid) = 0;
    // 0 on UEFI, 0xC00C0001 on BIOS, anything else when it cannot be told.
    virtual std::uint32_t isEfi() = 0;

    // ---- disks ----
    virtual std::uint32_t refreshDisks(DiskSummary& summary) = 0;
    virtual std::uint32_t driveScheme(std::uint32_t disk, std::uint32_t& scheme) = 0;
    // 0 and the conversion state (low byte of the service's state).
    virtual std::uint32_t conversionState(std::uint32_t disk, std::uint8_t& state) = 0;
    // 0 when the running system lives on the disk the machine starts from.
    virtual std::uint32_t checkBootDisk() = 0;

    // ---- windows and programs ----
    virtual int runDiskManagement(QWidget* owner, bool converting) = 0;
    virtual int runWizard(QWidget* owner, bool full) = 0;
    virtual void runUserManagement(QWidget* owner) = 0;
    virtual std::uint32_t restart() = 0;
    // Starts the encryption progress indicator and does not wait for it.
    virtual std::uint32_t launchProgressApp() = 0;
    // A support article (https only).
    virtual void openAddress(const QString& address) = 0;
};

// The disk model's rule for disks full-disk encryption may use: the geometry was read, the disk is
// not removable, and it sits on SCSI, ATAPI, ATA, RAID, SAS, SATA, SD or NVMe.
bool isCandidateDisk(std::uint32_t busType, bool removable, bool geometryRead);

// The service's conversion states that mean a conversion is under way or waiting to go on.
bool isConverting(std::uint8_t state);

} // namespace zxp::sde
