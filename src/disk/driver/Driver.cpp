/*
 * Brings the disk-encryption driver up and takes it down again around two global objects: a state
 * record built on first use, and a context published through an atomic pointer. DriverEntry probes
 * for a running instance, fills the state from the host and the stored parameters, builds the
 * context, then opens two control devices whose requests go to the dispatchers with that context.
 * Disk table, power callback, handover scan and shutdown handler all work on the same pair.
 * ZxpFdeUnload undoes the start, and also cleans up when DriverEntry gives up after the state
 * exists.
 */
#include "disk/driver/Driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "devices/kernel/Sync.h"
#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/Reinitialise.h"
#include "formats/disk/Bytes.h"
#include "platform/time/Time.h"

namespace zxp::fde {

using namespace kernel;

const char kSafeModeText[] =
    "*** Zentrox+ has disabled access to rescue and emergency boots ***\n\nPlease contact your administrator if you "
    "require further assistance.\nAlternatively you can restart your computer and start the system normally.\n";

namespace {

// Null until DriverEntry publishes the context and again from the first step of ZxpFdeUnload, so
// users of ZxpFdeContext must allow for null.
std::atomic<CZXPFDE_Driver*> g_driver{nullptr};
// Guards only the making and taking away of g_state. ZxpFdeState returns a reference that is used
// after the lock is released, so the record's fields get no protection from it.
std::mutex g_stateLock;
std::unique_ptr<ZxpFdeDriverState> g_state;

// Never returns: with this default the DriverEntry call stays in the sleep loop.
void defaultBlockSafeMode(const char* text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
    for (;;)
        sleepMilliseconds(100);
}

// A second instance of the image that finds a running driver becomes its crash-dump filter. The
// host has no dump stack for it to join, so it only answers that it will not start as a driver.
NTSTATUS DumpFilterEntry()
{
    return STATUS_NOT_SUPPORTED;
}

// The record carries its own size and serves as both input and output. Only the success of the
// request counts; the version that comes back is not read.
bool anotherInstanceAnswers(PoolBuffer& record)
{
    zxp::storeLe32(record.data() + kRecordSizeField, kRecordSize);
    return NT_SUCCESS(
        SendToPrivateControlDevice(IOCTL_ZXPFDE_GETVERSION, record.data(), kRecordSize, record.data(), kRecordSize));
}

void logLine(const char* message)
{
    ZxpFdeLog("%s", message);
}

// How often the limit's watch looks at the clock: the clock may be a test's, which does not wake it.
constexpr std::uint32_t kSsoWatchStepMs = 1000;

// Keeps the first pre-boot password handed over for single sign-on, for its time limit at most.
NTSTATUS StoreSsoPassword(CZXPFDE_Driver& context, const char* text, std::size_t size)
{
    // The first password wins: a later one is dropped but still reported as success, and the
    // running deadline does not move.
    if (context.ssoPassword)
        return STATUS_SUCCESS;
    PoolBuffer kept(size, poolTag("zxso"));
    if (!kept)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(kept.data(), text, size);
    context.ssoPassword = std::move(kept);
    // The seconds are widened to 64 bits before the multiplication. A limit of 5,000,000 seconds
    // gives 5,000,000,000 ms, which a 32-bit product would wrap.
    context.ssoDeadline = SsoClockNow() + std::uint64_t{ZxpFdeState().ssoCredentialSeconds} * 1000u;
    context.ssoPending = true;
    // The thread alternates between the expiry check and a wait of up to one second, and ends when
    // the password has expired or ssoWatchEnd is set. It holds a reference to the context, so the
    // destructor has to wait for it.
    if (!context.ssoWatch) {
        context.ssoWatch = startSystemThread([&context] {
            while (!ExpireSingleSignOn(context) && !context.ssoWatchEnd.waitFor(kSsoWatchStepMs)) {
            }
        });
        // Without the watch a late login still finds the password gone (the take checks the limit),
        // but it would stay in memory until then: not at all is safer.
        if (!context.ssoWatch) {
            context.ssoPassword.reset();
            context.ssoPending = false;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

// Counts in milliseconds, the unit StoreSsoPassword uses for its deadline. A clock supplied by the
// host replaces the system tick count.
std::uint64_t SsoClockNow()
{
    const ZxpFdeDriverState& state = ZxpFdeState();
    return state.clock ? state.clock() : zxp::win::GetTickCount64();
}

CZXPFDE_Driver* ZxpFdeContext()
{
    return g_driver.load();
}

// Builds the record on demand, so a call after ZxpFdeUnload has taken it makes a new one with
// default values. Teardown code that still needs the old record must run before that point.
ZxpFdeDriverState& ZxpFdeState()
{
    std::lock_guard guard(g_stateLock);
    if (!g_state)
        g_state = std::make_unique<ZxpFdeDriverState>();
    return *g_state;
}

// Reports failure through constructed() instead of throwing, and DriverEntry must check it. The
// key material is allocated here but belongs to the state record, so the destructor releases it
// there explicitly.
CZXPFDE_Driver::CZXPFDE_Driver(const DriverHost& host)
{
    ZxpFdeDriverState& state = ZxpFdeState();
    systemDataBlock = PoolBuffer(512, poolTag("zxsd"));
    state.keyMaterial = PoolBuffer(kKeyMaterialSize, poolTag("zxkm"));
    m_constructed = systemDataBlock && state.keyMaterial && NT_SUCCESS(windowsUserName.initialStatus()) &&
                    NT_SUCCESS(windowsDomainName.initialStatus()) && NT_SUCCESS(ssoThird.initialStatus());
    // No monitor is started for a half-built context or a host without a power-supply path. Its
    // callback captures this, so the monitor must go before the context does.
    if (m_constructed && !host.powerSupplyRoot.empty()) {
        state.powerSupplyRoot = host.powerSupplyRoot;
        powerMonitor = std::make_unique<PowerStateMonitor>(
            host.powerSupplyRoot, host.powerPollMilliseconds,
            [this](std::uintptr_t a1, std::uintptr_t a2) { OnPowerStateCallback(this, a1, a2); });
    }
}

CZXPFDE_Driver::~CZXPFDE_Driver()
{
    // Set before the wait; otherwise the wait would last until the password's time limit ran out.
    ssoWatchEnd.set();
    if (ssoWatch)
        ssoWatch->wait();
    // No request may reach the context while it goes.
    privateDevice.reset();
    publicDevice.reset();
    powerMonitor.reset();
    for (std::size_t i = 0; i < diskCount.load(); ++i) {
        if (ZxpFdeDisk* disk = disks[i].load())
            DestroyDisk(*disk);
    }
    ZxpFdeDriverState& state = ZxpFdeState();
    state.keyMaterial.reset();
    // Cleared together with the buffer, so the flag never vouches for a key that is gone.
    state.keyMaterialValid = false;
    loaderFsHeader.reset();
    systemDataBlock.reset();
    if (systemDataFile.isOpen()) {
        systemDataFile.Flush();
        systemDataFile.Close();
    }
    ssoPassword.reset();
    // This copy is an array inside the context, not a buffer that can be reset, so it is wiped
    // before the memory is given back.
    secureWipe(handoverCopy, sizeof(handoverCopy));
    windowsUserName.Release();
    windowsDomainName.Release();
    ssoThird.Release();
}

// Walks the table without the lock, hence the null check on each slot. The lowest slot whose disk
// has a nonzero bootDisk is returned, or null if there is none.
ZxpFdeDisk* FindBootDisk(CZXPFDE_Driver& context)
{
    const std::size_t count = context.diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        ZxpFdeDisk* disk = context.disks[i].load();
        if (disk != nullptr && disk->bootDisk.load() != 0)
            return disk;
    }
    return nullptr;
}

// Appends at the current count: with three disks the new one gets slot 3 and the count becomes 4.
// Returns null, with the table unchanged, when it is full or InitDisk fails.
ZxpFdeDisk* RegisterDiskObject(CZXPFDE_Driver& context, ZxpFdeDisk& disk, DeviceObject* filterDevice,
                               DeviceObject* physicalDevice)
{
    std::lock_guard guard(context.diskTableLock);
    const std::uint8_t slot = context.diskCount.load();
    if (slot >= kMaxDisks)
        return nullptr;
    if (!NT_SUCCESS(InitDisk(disk, slot)))
        return nullptr;
    disk.filterDevice = filterDevice;
    disk.physicalDevice = physicalDevice;
    // The pointer is stored before the count is raised, so a reader without the lock that sees the
    // new count also finds the slot filled.
    context.disks[slot] = &disk;
    context.diskCount = static_cast<std::uint8_t>(slot + 1);
    return &disk;
}

// Only takes the disk out of the table and does not destroy it; false means it was not there.
bool RemoveDiskObject(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    std::lock_guard guard(context.diskTableLock);
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    std::size_t at = 0;
    while (at < count && context.disks[at].load() != &disk)
        ++at;
    if (at == count)
        return false;
    // Closes the gap to keep the used slots contiguous. Removing B from A, B, C copies C to slot
    // 1, clears slot 2 and sets the count to 2; meanwhile a reader without the lock may meet C
    // twice or a null.
    for (; at + 1 < count; ++at)
        context.disks[at] = context.disks[at + 1].load();
    context.disks[count - 1] = nullptr;
    context.diskCount = static_cast<std::uint8_t>(count - 1);
    return true;
}

// Does nothing while no context is published, so a power event during unload stops here.
void StopAllConversions(std::uint32_t stopCode)
{
    CZXPFDE_Driver* context = ZxpFdeContext();
    if (context == nullptr)
        return;
    const std::size_t count = context->diskCount.load();
    for (std::size_t i = 0; i < count && i < kMaxDisks; ++i) {
        if (ZxpFdeDisk* disk = context->disks[i].load())
            StopConversion(*disk, stopCode);
    }
}

// Reacts only to the loss of mains power (argument 0). Its return does nothing here, so stopped
// conversions are not resumed by this callback.
void OnPowerStateCallback(CZXPFDE_Driver*, std::uintptr_t argument1, std::uintptr_t argument2)
{
    if (argument1 == PO_CB_AC_STATUS && argument2 == 0) {
        ZxpFdeLog("Switching to battery : interruptcode_Power\n");
        StopAllConversions(kStopCodePower);
    }
}

// Without a power-supply path the machine counts as running on mains.
bool IsOnBatteryPower()
{
    const std::filesystem::path& root = ZxpFdeState().powerSupplyRoot;
    return !root.empty() && IsOnBatteryPower(root);
}

// The magic at the start of handoverCopy marks a copy already taken, so later calls return at
// once. A failed scan sets noHandoverBlock, and later calls then answer
// STATUS_OBJECT_NAME_NOT_FOUND without scanning, whatever the first error was.
NTSTATUS EnsureHandoverCopy(CZXPFDE_Driver& context)
{
    if (zxp::loadLe32(context.handoverCopy) == handover::kMagic)
        return STATUS_SUCCESS;
    ZxpFdeDriverState& state = ZxpFdeState();
    if (state.noHandoverBlock.load())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Must live until the scan is over, because memory refers to it when the host gave no low
    // memory.
    auto none = noPhysicalMemory();
    PhysicalMemory& memory = state.lowMemory != nullptr ? *state.lowMemory : *none;
    bool handedOver = false;
    HandoverTargets targets;
    targets.keyBuffer = state.keyMaterial.data();
    targets.keyHandedOver = &handedOver;
    targets.storeSingleSignOn = [&context](const char* text, std::size_t size) {
        return NT_SUCCESS(StoreSsoPassword(context, text, size));
    };
    const NTSTATUS status = ScanHandoverBlock(memory, state.DriverOptions.load(), context.handoverCopy, targets);
    // Checked before the status, so a key that was handed over counts as valid even if the scan
    // then ends in an error.
    if (handedOver)
        state.keyMaterialValid = true;
    if (!NT_SUCCESS(status))
        state.noHandoverBlock = true;
    return status;
}

bool GenerateRandomBytes(void* buffer, std::size_t length)
{
    return ZxpFdeState().random.GenerateRandomBytes(buffer, length);
}

bool FillRandom(void* buffer, std::size_t length)
{
    return ZxpFdeState().random.FillRandom(buffer, length);
}

void GatherEntropy()
{
    ZxpFdeState().random.GatherEntropy();
}

NTSTATUS ParallelEncrypt(const disk::ZxpFdeKeyObject* keyObject, const std::uint8_t* source, std::uint8_t* destination,
                         std::uint32_t byteCount, std::uint64_t byteOffset)
{
    return ZxpFdeState().workerPool.ParallelEncrypt(keyObject, source, destination, byteCount, byteOffset);
}

// Takes over only the options and the chunk multiplier. The single sign-on limit and BreakOnEntry
// keep the values read at driver start.
void ReloadDriverParameters()
{
    ZxpFdeDriverState& state = ZxpFdeState();
    if (state.parameters == nullptr)
        return;
    const DriverParameters parameters = ReadDriverParameters(*state.parameters, logLine);
    state.DriverOptions = parameters.options;
    state.chunkMultiplier = parameters.chunkMultiplier;
}

// The state keeps the host's parameters and lowMemory as pointers, so both must outlive the
// driver.
NTSTATUS DriverEntry(const DriverHost& host)
{
    if (host.parameters == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Every allocation of the host may be mapped without execute rights.
    setDefaultPoolType(PoolType::NonPagedNx);

    // A running instance answers on the private device: this one is the crash-dump instance.
    {
        // The probe runs before DriverEntry touches the state record, so these early returns need
        // no unload.
        PoolBuffer probe(kRecordSize, poolTag("zxpr"));
        if (!probe)
            return STATUS_DRIVER_BLOCKED;
        if (anotherInstanceAnswers(probe))
            return DumpFilterEntry();
    }

    ZxpFdeDriverState& state = ZxpFdeState();
    state.systemProcess = ::getpid();
    state.safeModeBoot = host.safeModeBoot ? 1 : 0;
    state.parameters = host.parameters;
    state.lowMemory = host.lowMemory;

    const DriverParameters parameters = ReadDriverParameters(*host.parameters, logLine);
    state.DriverOptions = parameters.options;
    state.chunkMultiplier = parameters.chunkMultiplier;
    state.conversionHold = host.conversionHold;
    state.clock = host.clock;
    state.ssoCredentialSeconds = parameters.ssoCredentialSeconds;
    state.breakOnEntry = parameters.breakOnEntry == 1 ? 1 : 0;
    if (parameters.breakOnEntry == 1) {
        if (host.debugBreak)
            host.debugBreak();
        else
            breakIntoDebugger("BreakOnEntry");
    }

    auto context = std::unique_ptr<CZXPFDE_Driver>(new (std::nothrow) CZXPFDE_Driver(host));
    if (!context || !context->constructed()) {
        g_driver = nullptr;
        // The context goes before ZxpFdeUnload because its destructor uses the state record;
        // afterwards it would create a new one. With g_driver null, the unload has no context to
        // delete.
        context.reset();
        ZxpFdeUnload();
        return STATUS_FAILED_DRIVER_ENTRY;
    }
    // Ownership passes to g_driver here, and ZxpFdeUnload deletes the context.
    CZXPFDE_Driver* driver = context.release();
    g_driver = driver;

    driver->activeProcessorCount = activeProcessorCount();
    state.workerPool.CreateWorkerPool(driver->activeProcessorCount);

    // Needs both a safe-mode boot and the option bit. It comes before the control devices are
    // created, so a blocked start never accepts requests.
    if (state.safeModeBoot != 0 && (parameters.options & kOptionBlockSafeMode) != 0) {
        if (host.blockSafeMode)
            host.blockSafeMode(kSafeModeText);
        else
            defaultBlockSafeMode(kSafeModeText);
        // Only a host that shows the text somewhere else comes back here: the driver stays out.
        ZxpFdeUnload();
        return STATUS_DRIVER_BLOCKED;
    }

    if (!state.random.allocateKeySchedule())
        KeBugCheck(BUGCODE_RANDOM_KEY_SCHEDULE);
    state.random.GatherEntropy();

    NTSTATUS status = STATUS_SUCCESS;
    ControlDeviceOptions privateOptions{kPrivateDeviceName, true, host.privileged};
    driver->privateDevice = ControlDevice::create(
        privateOptions,
        [driver](const ControlPeer& peer, ControlRequest& request) {
            return DispatchPrivateRequest(*driver, peer, request);
        },
        status);
    ControlDeviceOptions publicOptions{kPublicDeviceName, false, host.privileged};
    driver->publicDevice = ControlDevice::create(
        publicOptions,
        [driver](const ControlPeer& peer, ControlRequest& request) {
            return DispatchPublicRequest(*driver, peer, request);
        },
        status);

    const std::uint32_t cryptCore = state.cryptCore.CC_Startup();
    if (cryptCore != 0)
        ZxpFdeLog("CC_Startup : %x", cryptCore);

    state.loaderFiles.Clear();
    InstallRemovableKeyRequester();

    // Either condition failing means the scan's outcome is already known. The result is ignored
    // because a start without a handover block is normal.
    if (!state.noHandoverBlock.load() && zxp::loadLe32(driver->handoverCopy) != handover::kMagic)
        EnsureHandoverCopy(*driver);

    state.random.GatherEntropy();
    return STATUS_SUCCESS;
}

// Leaves the context and state in place. The data file is closed here, so the destructor finds it
// closed and skips its own flush.
NTSTATUS DispatchShutdown()
{
    ZxpFdeDriverState& state = ZxpFdeState();
    if (state.parameters != nullptr)
        WriteParameterDword(*state.parameters, u"DirtyShutdown", 0);
    if (CZXPFDE_Driver* context = ZxpFdeContext(); context != nullptr && context->systemDataFile.isOpen()) {
        context->systemDataFile.Flush();
        context->systemDataFile.Close();
    }
    StopAllConversions(kStopCodeShutdown);
    return STATUS_SUCCESS;
}

void ZxpFdeUnload()
{
    // Nothing may find the context while it is taken apart.
    CZXPFDE_Driver* context = g_driver.exchange(nullptr);
    // Must precede the removal of g_state, since the destructor reaches the key material and its
    // flag through ZxpFdeState. Deleting null is harmless when the start failed before publishing
    // a context.
    delete context;
    std::unique_ptr<ZxpFdeDriverState> state;
    {
        // The record is moved out under the lock but torn down after it is released, so anything
        // that calls ZxpFdeState during the teardown cannot deadlock on this non-recursive mutex.
        std::lock_guard guard(g_stateLock);
        state = std::move(g_state);
    }
    if (state) {
        state->cryptCore.CC_Shutdown();
        state->workerPool.DestroyWorkerPool();
    }
    // A later load registers the user-mode side's semaphore and the key requester afresh.
    ResetKeyRequestSemaphore();
    RemoveRemovableKeyRequester();
}

} // namespace zxp::fde
