#include "disk/driver/ConversionThreads.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/driver/ConversionBlock.h"
#include "disk/driver/ConversionWalk.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SyncQueue.h"
#include "disk/driver/SystemData.h"

namespace zxp::fde {

using namespace kernel;
using namespace conversion;

namespace {

constexpr std::uint32_t kLayoutRemovableNone = 2; // the removable routines convert nothing under it

// Status block Flags.
constexpr std::uint32_t kFlagChunked = 0x8;
constexpr std::uint32_t kFlagOneSector = 0x10;
constexpr std::uint32_t kFlag200 = 0x200;
constexpr std::uint32_t kFlag400 = 0x400;

std::mutex g_claimLock; // the atomic claim of a disk's conversion flags
std::mutex g_stateLock; // making a disk's conversion state

// Entries that still hold encrypted data.
std::uint32_t encryptedEntries(ZxpFdeDisk& disk)
{
    std::uint32_t count = 0;
    if (IsGptStatusBlock(disk)) {
        for (std::size_t i = 0; i < statblk::kGptEntryCount; ++i)
            count += Entry(disk, i).has(kGptBits.encrypted) ? 1 : 0;
        return count;
    }
    for (std::size_t i = 1; i <= 4; ++i)
        count += Entry(disk, i).has(kMbrBits.encrypted) ? 1 : 0;
    count += Entry(disk, 0).has(kMbrBits.encrypted) ? 1 : 0;
    for (std::size_t k = 0; k < statblk::kMbrMaxLogical; ++k)
        count += (logical(disk, k).bits() & kLogicalEncrypted) != 0 ? 1 : 0;
    return count;
}

// After the last encrypted extent is gone: the status and key blocks are overwritten, the saved
// MBR put back and then the loader file deleted. A file the disk does not have is skipped, never
// taken for sector 0.
void retireMetadata(ZxpFdeDisk& disk)
{
    std::uint8_t zero[512] = {};
    const std::int64_t status = StatusLocation(disk);
    if (status > 0)
        WriteSectors(disk, static_cast<std::uint64_t>(status), 1, zero, SL_OVERRIDE_VERIFY_VOLUME);
    if (disk.bootDisk.load() == 0) {
        const std::int64_t security = KeyBlockLocation(disk);
        if (security > 0)
            WriteSectors(disk, static_cast<std::uint64_t>(security), 1, zero, SL_OVERRIDE_VERIFY_VOLUME);
        FlushLowerDevice(disk);
        RetireDiskLoader(disk);
        disk.loaderPresent = 0;
    }
    FlushLowerDevice(disk);
}

void conversionThread(ConversionThreadParams params, bool encrypt)
{
    ZxpFdeDisk& disk = *params.disk;
    ZxpFdeConversionState& state = *disk.conversion;
    state.threadId = std::this_thread::get_id();
    // Requests already on their way down were transformed by the map as it stood before this thread.
    DrainDirectRequests(disk);
    // While no conversion thread ran, writes went to the disk past the queue: nothing the queue read
    // ahead for an earlier thread may be used by this one.
    if (disk.syncQueue)
        disk.syncQueue->ForgetReadAhead();
    const std::uint32_t chunk =
        params.chunked != 0 ? (disk.chunkMultiplier != 0 ? disk.chunkMultiplier : kDefaultChunkSectors) : 1;

    // A removable medium keeps its state in its media record and counts as no disk of the machine's.
    const bool removable = params.layoutType == kModeRemovableWhole;

    // Prologue. A resumed encryption was counted when discovery found it, or when it first started.
    if (encrypt && params.resume == 0 && !removable) {
        if (CZXPFDE_Driver* context = ZxpFdeContext())
            ++context->encryptedPartitions;
    }
    std::uint32_t f = flags(disk) | (encrypt ? statblk::kFlagEncrypting : statblk::kFlagDecrypting);
    if (removable)
        f &= encrypt ? ~statblk::kFlagDecrypting : ~statblk::kFlagEncrypting; // a reversal turns the direction
    else
        f |= params.chunked != 0 ? kFlagChunked : kFlagOneSector;
    if (params.request200 != 0)
        f |= kFlag200;
    if (params.request400 != 0)
        f |= kFlag400;
    setFlags(disk, f);

    std::uint32_t code = 0;
    if (ChunkInFlight(disk) && !NT_SUCCESS(SettleChunkInQueue(disk)))
        code = kInterruptChunkFailed;
    if (code == 0)
        code = WalkConversion(disk, state, params, chunk, encrypt);

    // Ending.
    if (code != 0) {
        // A chunk whose write failed part-way is settled now, while its data is at hand.
        if (ChunkInFlight(disk))
            SettleChunkInQueue(disk);
        ZxpFdeLog(encrypt ? "EncryptionThread : InterruptCode=%08X\n" : "DecryptionThread : InterruptCode=%08X\n",
                  static_cast<unsigned>(code));
        disk.conversionPaused = 1;
        setStopWord(disk, code);
        WriteStatusBlock(disk);
    } else if (removable) {
        // The media record takes the final Flags: encrypted data present, or none left.
        const std::uint32_t done = encrypt ? (flags(disk) & ~statblk::kFlagEncrypting) | statblk::kFlagEncrypted
                                           : flags(disk) & ~(statblk::kFlagDecrypting | statblk::kFlagEncrypted);
        setFlags(disk, done);
        WriteStatusBlock(disk);
        disk.isProtected = encrypt ? 1 : 0;
        (encrypt ? disk.encrypting : disk.decrypting) = 0;
        state.done = 0;
        state.total = 0;
        ZxpFdeLog(encrypt ? "EncryptionThread_Removable : Completed\n" : "DecryptionThread_Removable : Completed\n");
    } else if (encrypt) {
        setFlags(disk, (flags(disk) & ~statblk::kFlagEncrypting) | statblk::kFlagEncrypted);
        WriteStatusBlock(disk);
        disk.isProtected = 1;
        disk.encrypting = 0;
        state.done = 0;
        state.total = 0;
        ZxpFdeLog(IsGptStatusBlock(disk) ? "EncryptionThread_GPT : Completed\n" : "EncryptionThread : Completed\n");
    } else {
        std::uint32_t f2 = flags(disk) & ~statblk::kFlagDecrypting;
        const bool none = encryptedEntries(disk) == 0;
        if (none)
            f2 &= ~statblk::kFlagEncrypted;
        setFlags(disk, f2);
        WriteStatusBlock(disk);
        disk.decrypting = 0;
        if (none) {
            disk.isProtected = 0;
            retireMetadata(disk);
        }
        if (CZXPFDE_Driver* context = ZxpFdeContext()) {
            std::uint32_t count = context->encryptedPartitions.load();
            while (count > 0 && !context->encryptedPartitions.compare_exchange_weak(count, count - 1)) {
            }
            ReleaseLoaderAfterDecryption(*context, disk);
        }
        state.done = 0;
        state.total = 0;
        ZxpFdeLog("DecryptionThread : Completed\n");
    }
    state.lastResult = code;
    state.threadId = std::thread::id{};
    disk.conversionThreadRunning = 0;
    state.finished.set();
}

} // namespace

ZxpFdeConversionState* ConversionStateOf(ZxpFdeDisk& disk)
{
    std::lock_guard guard(g_stateLock);
    if (!disk.conversion) {
        auto* state = new (std::nothrow) ZxpFdeConversionState;
        if (state == nullptr)
            return nullptr;
        disk.conversion.reset(state);
    }
    return disk.conversion.get();
}

void ConversionCounters(ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total)
{
    std::shared_ptr<ZxpFdeConversionState> state;
    {
        std::lock_guard guard(g_stateLock);
        state = disk.conversion;
    }
    if (state && (disk.conversionThreadRunning.load() != 0 || state->total.load() != 0)) {
        done = state->done.load();
        total = state->total.load();
        return;
    }
    // No run since the disk was found: its counters are what the status block says.
    (disk.decrypting.load() != 0 ? GetDecryptionProgress : GetEncryptionProgress)(disk, done, total);
}

std::uint32_t StartConversionThread(ZxpFdeDisk& disk, std::uint32_t direction, std::uint32_t partitionMask,
                                    std::uint32_t layoutType, bool resume, bool request200, bool request400)
{
    const bool onBattery = IsOnBatteryPower();
    if (direction > 1)
        return kResultOutOfRange;
    if (direction == 1 && disk.isProtected.load() == 0 && disk.decrypting.load() == 0)
        return kResultOutOfRange;
    if (layoutType == kLayoutRemovableNone) {
        // Its thread would end at once; nothing is claimed, so nothing stays claimed.
        ZxpFdeLog("Disk %u: removable layout 2 converts nothing\n", static_cast<unsigned>(disk.diskNumber));
        return 0;
    }
    // Progress that cannot be recorded cannot be resumed; a conversion under the public placeholder
    // key protects nothing.
    if (layoutType == kModeRemovableWhole) {
        if (!UsesMediaRecord(disk)) {
            ZxpFdeLog("Disk %u has no media record: no conversion\n", static_cast<unsigned>(disk.diskNumber));
            return kResultNoStatusBlock;
        }
    } else if (StatusLocation(disk) <= 0) {
        ZxpFdeLog("Disk %u has no status block location: no conversion\n", static_cast<unsigned>(disk.diskNumber));
        return kResultNoStatusBlock;
    }
    if (!ConversionKeyAcceptable(disk))
        return kResultNoStatusBlock;
    ZxpFdeConversionState* state = ConversionStateOf(disk);
    if (state == nullptr)
        return kResultNoMemory;

    const bool encrypt = direction == 0;
    {
        std::lock_guard threadGuard(state->threadLock);
        bool claimedEncrypting = false, claimedDecrypting = false;
        {
            std::lock_guard claim(g_claimLock);
            if (disk.conversionThreadRunning.load() != 0)
                return kResultConversionRunning;
            if (!resume) {
                if (encrypt) {
                    if (disk.encrypting.load() != 0 || disk.decrypting.load() != 0 ||
                        (disk.stopCode.load() & 0xFF) != 0)
                        return kResultConversionRunning;
                    disk.encrypting = 1;
                    claimedEncrypting = true;
                } else {
                    if (disk.decrypting.load() != 0 || (disk.stopCode.load() & 0xFFFF) != 0)
                        return kResultConversionRunning;
                    disk.decrypting = 1;
                    claimedDecrypting = true;
                }
            }
            disk.conversionThreadRunning = 1;
        }
        // The previous thread has ended (its running flag is clear); its object goes now.
        if (state->thread) {
            state->finished.wait();
            state->thread->wait();
            state->thread.reset();
        }
        ConversionThreadParams params;
        params.disk = &disk;
        params.resume = resume ? 1 : 0;
        params.chunked = 1;
        params.request200 = request200 ? 1 : 0;
        params.request400 = request400 ? 1 : 0;
        params.partitionMask = partitionMask;
        params.layoutType = layoutType;
        // The counters start from the status block, so that a query before the thread's first chunk
        // already sees where this run stands.
        std::uint64_t done = 0, total = 0;
        (encrypt ? GetEncryptionProgress : GetDecryptionProgress)(disk, done, total);
        state->done = done;
        state->total = total;
        disk.stopCode = 0;
        const std::uint8_t wasPaused = disk.conversionPaused.load();
        if (resume)
            disk.conversionPaused = 0;
        state->finished.reset();
        state->thread = startSystemThread([params, encrypt] { conversionThread(params, encrypt); });
        if (!state->thread) {
            // Nothing runs: the disk is handed back as it was.
            if (claimedEncrypting)
                disk.encrypting = 0;
            if (claimedDecrypting)
                disk.decrypting = 0;
            disk.conversionPaused = wasPaused;
            disk.conversionThreadRunning = 0;
            state->finished.set();
            ZxpFdeLog("Conversion thread of disk %u not started\n", static_cast<unsigned>(disk.diskNumber));
            return static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        }
        ConversionThreadStartCount().fetch_add(1);
    }
    disk.encrypting = encrypt ? 1 : 0;
    disk.decrypting = encrypt ? 0 : 1;
    if (!resume && onBattery && disk.removableMediaDisk == 0) {
        StopConversion(disk, kStopCodePower);
        StopAllConversions(kStopCodePower);
    }
    return 0;
}

void WaitForConversionThread(ZxpFdeDisk& disk)
{
    ZxpFdeConversionState* state = disk.conversion.get();
    if (state == nullptr || state->threadId.load() == std::this_thread::get_id())
        return;
    state->finished.wait();
}

void ReleaseConversionState(ZxpFdeDisk& disk)
{
    std::shared_ptr<ZxpFdeConversionState> state = disk.conversion;
    if (!state)
        return;
    state->finished.wait();
    {
        std::lock_guard guard(state->threadLock);
        if (state->thread) {
            state->thread->wait();
            state->thread.reset();
        }
    }
    std::lock_guard guard(g_stateLock);
    disk.conversion.reset();
}

} // namespace zxp::fde
