#pragma once
// The driver context and start-up: the one `CZXPFDE_Driver` that every part of the driver reaches
// through one global pointer, the driver-wide state beside it, and the entry, shutdown and unload
// routines that the host calls.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "devices/kernel/ControlDevice.h"
#include "devices/kernel/PhysicalMemory.h"
#include "devices/kernel/Pool.h"
#include "devices/kernel/Sync.h"
#include "disk/driver/CryptCoreClient.h"
#include "disk/driver/Disk.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/Entropy.h"
#include "disk/driver/Handover.h"
#include "disk/driver/KernelUtil.h"
#include "disk/driver/Power.h"
#include "disk/driver/PrebootUsers.h"
#include "disk/driver/WorkerPool.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

// What the host hands the driver at its entry, in place of the driver object and registry path.
struct DriverHost
{
    DriverParameterStore* parameters = nullptr;  // the service's Parameters key (required)
    kernel::PhysicalMemory* lowMemory = nullptr; // where the hand-over block may lie; null: nowhere
    bool safeModeBoot = false;
    kernel::PrivilegedPeers privileged = kernel::defaultPrivilegedPeers();
    std::filesystem::path powerSupplyRoot = kPowerSupplyRoot; // empty: no power notifications
    std::uint32_t powerPollMilliseconds = 2000;
    // The debugger break of BreakOnEntry; default: break when a debugger is attached.
    std::function<void()> debugBreak;
    // Shows the Safe Mode refusal; the default shows it on the console and never returns.
    std::function<void(const char* text)> blockSafeMode;
    // For tests that act on a conversion under way: while this file exists, every conversion waits
    // after each chunk until something stops it. Empty: conversions never wait.
    std::filesystem::path conversionHold;
    // The clock a kept pre-boot password's time limit runs on, in milliseconds; default: the
    // boot-time tick count, which goes on while the machine sleeps.
    std::function<std::uint64_t()> clock;
};

inline constexpr std::size_t kMaxDisks = 64;
inline constexpr std::size_t kKeyMaterialSize = 64;
inline constexpr std::uint32_t kStopCodeShutdown = 4;
inline constexpr std::uint32_t kStopCodePower = 6;
inline constexpr std::uint32_t BUGCODE_RANDOM_KEY_SCHEDULE = 0x29;

extern const char kSafeModeText[];

class CZXPFDE_Driver
{
public:
    explicit CZXPFDE_Driver(const DriverHost& host);
    ~CZXPFDE_Driver();
    CZXPFDE_Driver(const CZXPFDE_Driver&) = delete;
    CZXPFDE_Driver& operator=(const CZXPFDE_Driver&) = delete;

    // False when a buffer of the context could not be had.
    bool constructed() const { return m_constructed; }

    // Guards only the removal of a volume record.
    std::shared_mutex contextLock;

    std::array<std::atomic<ZxpFdeDisk*>, kMaxDisks> disks{};
    std::mutex diskTableLock; // held by the writers of the table only
    std::atomic<std::uint8_t> diskCount{0};
    std::atomic<std::int32_t> systemRootDiskNumber{-1};

    std::unique_ptr<kernel::ControlDevice> privateDevice;
    std::unique_ptr<kernel::ControlDevice> publicDevice;
    std::unique_ptr<PowerStateMonitor> powerMonitor;

    // Single sign-on state.
    std::atomic<bool> ssoPending{false};
    std::uint8_t ssoSpare = 0;
    kernel::PoolBuffer ssoPassword; // the narrow text handed over, with its terminator
    CZxpFdeString windowsUserName;
    CZxpFdeString windowsDomainName;
    CZxpFdeString ssoThird;
    // When the kept password goes unasked (SsoClockNow's milliseconds); the most: no limit was set.
    std::uint64_t ssoDeadline = UINT64_MAX;
    // Wipes the kept password at its deadline; ended through ssoWatchEnd before the context goes.
    kernel::KernelEvent ssoWatchEnd{kernel::EventType::Notification};
    std::unique_ptr<kernel::SystemThread> ssoWatch;

    // The hand-over block as taken (its secrets wiped); begins with "ZXHX" once one was taken.
    std::uint8_t handoverCopy[handover::kBlockSize] = {};

    std::atomic<bool> reinitDone{false};
    // A Safe Start prepared since this driver started: its trial boot is still to come, so a
    // re-initialisation that runs later must not judge it.
    std::atomic<bool> safeStartPreparedHere{false};
    bool loaderFsPresent = false;
    std::uint64_t loaderFsStart = 0;
    kernel::PoolBuffer loaderFsHeader;
    bool systemDataLoaded = false;
    kernel::PoolBuffer systemDataBlock; // 512 bytes
    CZxpFdeFile systemDataFile;

    std::uint8_t bootDiskInformation[64] = {};
    bool bootDiskInformationValid = false;
    bool efiStart = false;

    std::atomic<bool> passiveMode{false};
    std::uint32_t activeProcessorCount = 1;
    std::atomic<std::uint32_t> encryptedPartitions{0};

    // The pre-boot user store's blocks as the boot disk holds them.
    ZxpFdeUserList userList;

private:
    bool m_constructed = false;
};

// The driver-wide state kept beside the context, one instance each.
struct ZxpFdeDriverState
{
    std::atomic<std::uint32_t> DriverOptions{0};
    std::uint8_t safeModeBoot = 0;
    std::uint8_t breakOnEntry = 0;
    std::uint32_t chunkMultiplier = kDefaultChunkMultiplier;
    std::filesystem::path conversionHold; // DriverHost::conversionHold
    std::function<std::uint64_t()> clock; // DriverHost::clock
    std::uint32_t ssoCredentialSeconds = kDefaultSsoCredentialSeconds;
    std::atomic<bool> noHandoverBlock{false};
    kernel::PoolBuffer keyMaterial; // 64 bytes
    std::atomic<bool> keyMaterialValid{false};
    std::atomic<std::uint32_t> readWriteCounter{0};
    ZxpFdeCryptCoreSession cryptCore;
    ZxpFdeEntropyPool random;
    EncryptionWorkerPool workerPool;
    LoaderFileTable loaderFiles;
    DriverParameterStore* parameters = nullptr;
    kernel::PhysicalMemory* lowMemory = nullptr;
    std::filesystem::path powerSupplyRoot; // empty: the power source is not watched
    pid_t systemProcess = 0;
};

// The context, null until DriverEntry created it and again after unload.
CZXPFDE_Driver* ZxpFdeContext();
ZxpFdeDriverState& ZxpFdeState();

kernel::NTSTATUS DriverEntry(const DriverHost& host);
// Reads the Parameters key again, as DriverEntry did, once the parameter store reaches another hive
// (a host the boot started, taking up the system's machine state): its options and chunk size hold
// from then on, and the run is marked as running in that hive.
void ReloadDriverParameters();
void ZxpFdeUnload();
// The private device's shutdown work at a clean system shutdown.
kernel::NTSTATUS DispatchShutdown();

ZxpFdeDisk* FindBootDisk(CZXPFDE_Driver& context);
// Readies the disk object for the next slot and enters it in the disk table; null when full.
ZxpFdeDisk* RegisterDiskObject(CZXPFDE_Driver& context, ZxpFdeDisk& disk, kernel::DeviceObject* filterDevice,
                               kernel::DeviceObject* physicalDevice);
// Takes the disk out of the table, the later entries moving down one place; false when it is not
// there. Readers walk the table without a lock: they see every remaining disk, and may still see
// this one, marked as going away, until their walk ends.
bool RemoveDiskObject(CZXPFDE_Driver& context, ZxpFdeDisk& disk);
void StopAllConversions(std::uint32_t stopCode);
void OnPowerStateCallback(CZXPFDE_Driver* context, std::uintptr_t argument1, std::uintptr_t argument2);
bool IsOnBatteryPower();

// The hand-over copy, scanning for the block when no copy and no failed scan exist yet.
kernel::NTSTATUS EnsureHandoverCopy(CZXPFDE_Driver& context);
// Now on the clock that a kept pre-boot password's time limit runs on (DriverHost::clock).
std::uint64_t SsoClockNow();

// Random bytes of the driver's generator (FALSE when it cannot work).
bool GenerateRandomBytes(void* buffer, std::size_t length);
bool FillRandom(void* buffer, std::size_t length);
void GatherEntropy();
// Encrypts whole sectors through the driver's worker pool.
kernel::NTSTATUS ParallelEncrypt(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source,
                                 std::uint8_t* destination, std::uint32_t byteCount, std::uint64_t byteOffset);

} // namespace zxp::fde
