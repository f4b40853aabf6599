#include "disk/driver/ConversionWalk.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "disk/driver/ConversionBlock.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SyncQueue.h"

namespace zxp::fde {

using namespace kernel;
using namespace conversion;

namespace {

// Which way a run goes.
struct Direction
{
    bool encrypt;
    ZxpFdeSyncItemType item;
    const char* verb; // the log lines' word for it
};
constexpr Direction kEncrypt{true, syncItemType_Encrypt, "Encrypt"};
constexpr Direction kDecrypt{false, syncItemType_Decrypt, "Decrypt"};

// Converting flags of a region: the front must already hold before the map looks at it.
constexpr std::uint16_t kConvertingClear = kRegionConverting | kRegionOperation;

// One chunk through the disk's queue. 0, or the code that ends the pass.
std::uint32_t convertChunk(ZxpFdeDisk& disk, ZxpFdeConversionState& state, ZxpFdeSyncItemType kind, KernelEvent& done,
                           std::uint64_t first, std::uint32_t count, std::uint32_t region)
{
    if (!disk.syncQueue)
        return kStopCodeRemoval;
    done.reset();
    NTSTATUS chunkStatus = STATUS_SUCCESS;
    const NTSTATUS queued = disk.syncQueue->QueueConversionItem(disk, kind, done, first, count, region, &chunkStatus);
    if (queued == STATUS_DEVICE_NOT_READY) {
        // The queue is closed: the disk is going away and no worker would ever answer.
        ZxpFdeLog("Conversion queue of disk %u closed\n", static_cast<unsigned>(disk.diskNumber));
        return kStopCodeRemoval;
    }
    if (queued != STATUS_PENDING) {
        ZxpFdeLog("Conversion chunk at %lld not queued: %08X\n", static_cast<long long>(first),
                  static_cast<unsigned>(queued));
        return kInterruptChunkFailed;
    }
    // The thread helps with the chunk's transform while it waits for it.
    disk.syncQueue->WaitForConversionItem(done);
    if (!NT_SUCCESS(chunkStatus)) {
        ZxpFdeLog("Conversion chunk at %lld (%u sectors) failed: %08X\n", static_cast<long long>(first),
                  static_cast<unsigned>(count), static_cast<unsigned>(chunkStatus));
        return kInterruptChunkFailed;
    }
    state.done += count;
    return 0;
}

// While a test holds conversions (DriverHost::conversionHold), waits until it lets go or the run is
// stopped.
void waitWhileHeld(ZxpFdeDisk& disk)
{
    const std::filesystem::path& hold = ZxpFdeState().conversionHold;
    std::error_code ec;
    while (!hold.empty() && disk.stopCode.load() == 0 && std::filesystem::exists(hold, ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// One extent in chunks on one grid from `first`: whole chunks, the shorter remainder at the top.
// Encryption goes upwards from `first` (the remainder last), decryption downwards from `end` (the
// remainder first), so that each chunk it takes ends at the front.
std::uint32_t walkExtent(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const Direction& dir, std::uint32_t region,
                         std::uint32_t chunk, std::uint64_t first, std::uint64_t end)
{
    KernelEvent done(EventType::Notification);
    std::uint64_t low = first;
    std::uint64_t high = end;
    while (low < high) {
        std::uint64_t count = std::min<std::uint64_t>(chunk, high - low);
        if (!dir.encrypt && (high - low) % chunk != 0)
            count = (high - low) % chunk;
        const std::uint64_t at = dir.encrypt ? low : high - count;
        if (const std::uint32_t code =
                convertChunk(disk, state, dir.item, done, at, static_cast<std::uint32_t>(count), region))
            return code;
        waitWhileHeld(disk);
        if (const std::uint32_t stop = disk.stopCode.load())
            return stop;
        if (dir.encrypt)
            low += count;
        else
            high -= count;
    }
    return 0;
}

void logRun(const Direction& dir, const char* what, bool resume, std::uint64_t first, std::uint64_t end,
            std::uint32_t chunk)
{
    ZxpFdeLog("%s Extents %s : Resume=%d : %lld -> %lld : %lld Chunks and %lld Remain\n", dir.verb, what,
              resume ? 1 : 0, static_cast<long long>(first), static_cast<long long>(end),
              static_cast<long long>((end - first) / chunk), static_cast<long long>((end - first) % chunk));
}

// An extent is done: its entry's bits say so (the caller's `clear` bits go with the current one), and
// so do the region's flags.
void markConverted(ZxpFdeDisk& disk, std::uint32_t region, std::uint8_t& bits, std::uint8_t encrypted,
                   std::uint8_t clear, const Direction& dir)
{
    if (dir.encrypt) {
        bits = static_cast<std::uint8_t>((bits | encrypted) & ~clear);
        setRegionFlags(disk, region, kRegionEncrypted, kConvertingClear);
    } else {
        bits = static_cast<std::uint8_t>(bits & ~(encrypted | clear));
        setRegionFlags(disk, region, 0, kRegionEncrypted | kConvertingClear);
    }
}

// The progress counters as the status block has them now: what the run has converted so far (or,
// decrypting, has no more to decrypt) and how much it takes in all.
void takeProgress(const ZxpFdeDisk& disk, ZxpFdeConversionState& state, const Direction& dir)
{
    std::uint64_t done = 0, total = 0;
    (dir.encrypt ? GetEncryptionProgress : GetDecryptionProgress)(disk, done, total);
    state.done = done;
    state.total = total;
}

// The whole disk as one extent. Encryption goes up from its front (a front of 0 means nothing was
// converted; it never names sector 0 of the disk); decryption comes down to the start from it: in
// whole-disk mode the front alone says where the ciphertext ends. GPT, MBR and removable media
// differ only in their entry bits.
std::uint32_t wholeDisk(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                        std::uint32_t chunk, const Direction& dir, std::uint64_t start, std::uint64_t limit,
                        const EntryBits& bits, const char* what)
{
    Entry e(disk, 0);
    std::uint64_t first = start;
    std::uint64_t end = limit;
    if (dir.encrypt) {
        if (p.resume != 0) {
            first = clampFront(e.front(), start, limit);
        } else {
            setFront(disk, 0, start);
            e.bits() |= bits.current;
        }
    } else {
        end = e.front() == 0 ? start : clampFront(e.front(), start, limit);
    }
    takeProgress(disk, state, dir);
    if (p.resume == 0)
        setRegionFlags(disk, 0, kRegionConverting, 0);
    ZxpFdeLog("%s Extents %s: Resume=%d : %lld -> %lld\n", dir.verb, what, p.resume, static_cast<long long>(first),
              static_cast<long long>(end));
    setStopWord(disk, 0);
    if (const std::uint32_t code = walkExtent(disk, state, dir, 0, chunk, first, end))
        return code;
    if (!dir.encrypt)
        setFront(disk, 0, 0);
    // The whole-disk entry keeps its operation bit once encrypted.
    markConverted(disk, 0, e.bits(), bits.encrypted, dir.encrypt ? bits.current : bits.current | bits.op, dir);
    return 0;
}

// Where the ciphertext of an entry ends: everything while it is encrypted and not converting, else its front.
std::uint64_t ciphertextEnd(Entry& e, std::uint64_t start, std::uint64_t end)
{
    if (e.has(e.names().encrypted) && !e.has(e.names().current))
        return end;
    return e.front() == 0 ? start : clampFront(e.front(), start, end);
}

// One partition extent: GPT entries and MBR primaries differ only in their entry bits and in which
// region the entry is. Encryption: only the first extent of a resumed run starts at its front.
// Decryption: only what is ciphertext is decrypted, so an entry that was never (or only partly)
// encrypted ends at its front, whatever the run's position.
std::uint32_t partition(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                        std::uint32_t chunk, const Direction& dir, std::uint32_t region, bool& firstInRun,
                        const char* what)
{
    Entry e(disk, region);
    const EntryBits& bits = e.names();
    const std::uint64_t start = e.start();
    const std::uint64_t limit = start + e.total();
    if (limit < start || !extentInside(disk, start, limit))
        return kInterruptBadExtent;
    std::uint64_t first = start;
    std::uint64_t end = limit;
    if (dir.encrypt) {
        if (firstInRun)
            first = clampFront(e.front(), start, limit);
        else
            setFront(disk, region, start);
    } else {
        end = ciphertextEnd(e, start, limit);
        setFront(disk, region, end);
    }
    firstInRun = false;
    e.bits() |= bits.current;
    setRegionFlags(disk, region, kRegionConverting, 0);
    logRun(dir, what, p.resume != 0, first, end, chunk);
    setStopWord(disk, 0);
    if (const std::uint32_t code = walkExtent(disk, state, dir, region, chunk, first, end))
        return code;
    if (!dir.encrypt) {
        setFront(disk, region, 0);
        e.clearCurrentSector();
    }
    markConverted(disk, region, e.bits(), bits.encrypted, bits.current | bits.op, dir);
    if (!dir.encrypt)
        disk.regions[region].currentSector = 0;
    return 0;
}

// ---- GPT ----

std::uint32_t walkGpt(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                      std::uint32_t chunk, const Direction& dir)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeGptWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t limit = start + Entry(disk, 0).total();
        if (limit < start || !extentInside(disk, start, limit))
            return kInterruptBadExtent;
        return wholeDisk(disk, state, p, chunk, dir, start, limit, kGptBits, "[DISK][GPT]");
    }
    if (mode != kModeGptPartitions && mode != kModeGptWholeByPartitions)
        return 0;
    std::uint32_t index = p.resume != 0 ? zxp::loadLe32(block(disk) + kGptCurrentEntry) : 0;
    if (index >= statblk::kGptEntryCount)
        index = 0;
    takeProgress(disk, state, dir);
    bool firstInRun = p.resume != 0;
    for (; index < statblk::kGptEntryCount; ++index) {
        Entry e(disk, index);
        if (!e.has(kGptBits.op))
            continue;
        // Decryption takes every selected entry: what of it is ciphertext decides what is done.
        if (dir.encrypt && (e.has(kGptBits.encrypted) || e.has(kGptBits.unsupported)))
            continue;
        if (const std::uint32_t code = partition(disk, state, p, chunk, dir, index, firstInRun, "[PART][GPT]"))
            return code;
    }
    return 0;
}

// ---- MBR ----

// The StartSector of the last primary entry marked as the extended partition, 0 when none.
std::uint64_t extendedStart(ZxpFdeDisk& disk)
{
    std::uint64_t start = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
        Entry e(disk, i);
        if (e.has(kMbrBits.container))
            start = e.start();
    }
    return start;
}

void clearTemp(ZxpFdeDisk& disk)
{
    ZxpFdeRegion& temp = disk.regions[kMbrTempEntry];
    temp.totalSectors = 0; // first: the map stops looking at it
    temp.startSector = 0;
    temp.lastWrittenSector = 0;
    temp.currentSector = 0;
    temp.flags = 0;
    Entry(disk, kMbrTempEntry).clear();
}

// The temporary entry stands for the logical drive: its front is set before its extent, so the map
// never sees the extent with a stale front.
void fillTemp(ZxpFdeDisk& disk, std::uint64_t base, std::uint32_t total, std::uint64_t front)
{
    Entry temp(disk, kMbrTempEntry);
    temp.setStart(base);
    temp.setTotal(total);
    ZxpFdeRegion& region = disk.regions[kMbrTempEntry];
    setFront(disk, kMbrTempEntry, front);
    region.startSector = static_cast<std::int64_t>(base);
    region.totalSectors = static_cast<std::int64_t>(total);
}

std::uint32_t walkMbr(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                      std::uint32_t chunk, const Direction& dir)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeMbrWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t limit = Entry(disk, 0).total(); // the disk entry's total is the end of the disk
        if (!extentInside(disk, start, limit))
            return kInterruptBadExtent;
        if (const std::uint32_t code = wholeDisk(disk, state, p, chunk, dir, start, limit, kMbrBits, "[DISK]"))
            return code;
        if (!dir.encrypt) {
            Entry(disk, 0).clearCurrentSector();
            disk.regions[0].currentSector = 0;
        }
        return 0;
    }
    std::uint8_t* b = block(disk);
    std::uint32_t index = p.resume != 0 ? zxp::loadLe32(b + kMbrCurrentPrimary) : 0;
    if (index > 3 && index != kMbrTempEntry)
        index = 0;
    takeProgress(disk, state, dir);
    // The extended partition is never converted and so never marked encrypted: decryption takes its
    // start whatever its bits say, or its logical drives would stay encrypted for good.
    std::uint64_t extStart = extendedStart(disk);
    bool firstInRun = p.resume != 0;
    for (; index < 4; ++index) {
        zxp::storeLe32(b + kMbrCurrentPrimary, index);
        const std::uint32_t region = index + 1;
        Entry e(disk, region);
        if (e.has(kMbrBits.container)) {
            if (dir.encrypt && !e.has(kMbrBits.encrypted))
                extStart = e.start();
            continue;
        }
        // Encryption takes the selected plain primaries, decryption the selected encrypted ones.
        if (!e.has(kMbrBits.op) || e.has(kMbrBits.encrypted) == dir.encrypt)
            continue;
        if (const std::uint32_t code = partition(disk, state, p, chunk, dir, region, firstInRun, "[PART]"))
            return code;
    }
    if (extStart == 0)
        return 0;
    std::size_t k = 0;
    if (firstInRun && dir.encrypt) {
        for (std::size_t i = 0; i < statblk::kMbrMaxLogical; ++i) {
            if ((logical(disk, i).bits() & kLogicalCurrent) != 0) {
                k = i;
                break;
            }
        }
    }
    for (; k < statblk::kMbrMaxLogical; ++k) {
        Logical l = logical(disk, k);
        const bool encrypted = (l.bits() & kLogicalEncrypted) != 0;
        if ((l.bits() & kLogicalRequested) == 0 || encrypted == dir.encrypt || l.total() == 0)
            continue;
        // 64-bit: the sum of three 32-bit fields passes 2^32 near the end of a 2 TiB disk.
        const std::uint64_t base = extStart + l.offset() + std::uint64_t{l.extPartOff()};
        const std::uint64_t limit = base + l.total();
        if (!extentInside(disk, base, limit))
            return kInterruptBadExtent;
        // Only the drive that was converting when the run stopped goes on from the temporary
        // entry's front: encryption starts there, decryption ends there.
        const bool resuming = firstInRun && (l.bits() & kLogicalCurrent) != 0;
        const std::uint64_t tempFront = Entry(disk, kMbrTempEntry).front();
        const std::uint64_t front = tempFront == 0 ? base : clampFront(tempFront, base, limit);
        const std::uint64_t first = resuming && dir.encrypt ? front : base;
        const std::uint64_t end = resuming && !dir.encrypt ? front : limit;
        firstInRun = false;
        logRun(dir, "[LOGICAL]", p.resume != 0, first, end, chunk);
        if (!resuming)
            clearTemp(disk);
        fillTemp(disk, base, l.total(), dir.encrypt ? first : end);
        l.bits() |= kLogicalCurrent;
        const std::uint32_t region = 6 + static_cast<std::uint32_t>(k);
        setRegionFlags(disk, region, kRegionConverting, 0);
        zxp::storeLe32(b + kMbrCurrentPrimary, kMbrTempEntry);
        zxp::storeLe16(b + kMbrCurrentLogical, static_cast<std::uint16_t>(k));
        setStopWord(disk, 0);
        if (const std::uint32_t code = walkExtent(disk, state, dir, kMbrTempEntry, chunk, first, end))
            return code;
        markConverted(disk, region, l.bits(), kLogicalEncrypted, kLogicalCurrent | kLogicalRequested, dir);
        clearTemp(disk);
    }
    return 0;
}

// ---- removable media ----

// The extent of a removable medium: from its media record, never below the sector behind the record
// sector, so that the record (and the partition table in front of it) stays readable.
bool removableExtent(ZxpFdeDisk& disk, std::uint64_t& start, std::uint64_t& end)
{
    const std::uint8_t* record = mediaRecord(disk);
    start = std::max<std::uint64_t>(zxp::loadLe64(record + mediarec::kFirstSector), disk.recordSector + 1);
    end = zxp::loadLe64(record + mediarec::kEndSector);
    if (!extentInside(disk, start, end))
        return false;
    Entry e(disk, 0);
    e.setStart(start);
    e.setTotal(end);
    return true;
}

// A removable medium, whole. Encryption: the front is where the next chunk begins, and the record of
// a chunk in flight relies on it. Decryption ends its chunks at the front: it must name the top of
// the ciphertext. A front of 0 means nothing was converted.
std::uint32_t walkRemovable(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                            std::uint32_t chunk, const Direction& dir)
{
    std::uint64_t start = 0, limit = 0;
    if (!removableExtent(disk, start, limit))
        return kInterruptBadExtent;
    const std::uint64_t front = zxp::loadLe64(mediaRecord(disk) + mediarec::kFront);
    if (dir.encrypt) {
        if (p.resume != 0)
            setFront(disk, 0, clampFront(front, start, limit));
    } else {
        const std::uint64_t end = front == 0 ? start : clampFront(front, start, limit);
        setFront(disk, 0, end);
    }
    return wholeDisk(disk, state, p, chunk, dir, start, limit, kMbrBits, "[DISK][REMOVABLE]");
}

} // namespace

std::uint32_t WalkConversion(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& params,
                             std::uint32_t chunk, bool encrypt)
{
    const Direction& dir = encrypt ? kEncrypt : kDecrypt;
    if (params.layoutType == kModeRemovableWhole)
        return walkRemovable(disk, state, params, chunk, dir);
    return IsGptStatusBlock(disk) ? walkGpt(disk, state, params, chunk, dir) : walkMbr(disk, state, params, chunk, dir);
}

void GetEncryptionProgress(const ZxpFdeDisk& constDisk, std::uint64_t& done, std::uint64_t& total)
{
    auto& disk = const_cast<ZxpFdeDisk&>(constDisk); // read only: Entry views the block
    done = 0;
    total = 0;
    const std::uint32_t mode = StatusMode(disk);
    // A removable medium's entry is laid out as the MBR whole-disk entry: its total is its end.
    if (mode == kModeMbrWholeDisk || mode == kModeGptWholeDisk || mode == kModeRemovableWhole) {
        Entry e(disk, 0);
        done = e.front();
        total = mode == kModeGptWholeDisk ? e.start() + e.total() : e.total();
        return;
    }
    if (mode == kModeMbrPartitions) {
        for (std::size_t i = 1; i <= 4; ++i) {
            Entry e(disk, i);
            if (!e.has(kMbrBits.op) || e.has(kMbrBits.container))
                continue;
            total += e.total();
            if (e.front() > e.start())
                done += e.front() - e.start();
        }
        Entry temp(disk, kMbrTempEntry);
        if (temp.front() > temp.start())
            done += temp.front() - temp.start();
        for (std::size_t k = 0; k < statblk::kMbrMaxLogical; ++k) {
            Logical l = logical(disk, k);
            if ((l.bits() & kLogicalRequested) == 0)
                continue;
            total += l.total();
            if ((l.bits() & kLogicalEncrypted) != 0 && (l.bits() & kLogicalCurrent) == 0)
                done += l.total();
        }
        return;
    }
    if (mode == kModeGptPartitions || mode == kModeGptWholeByPartitions) {
        for (std::size_t i = 0; i < statblk::kGptEntryCount; ++i) {
            Entry e(disk, i);
            if (!e.has(kGptBits.op))
                continue;
            total += e.total();
            if (e.front() > e.start())
                done += e.front() - e.start();
        }
    }
}

void GetDecryptionProgress(const ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total)
{
    const std::uint32_t mode = StatusMode(disk);
    std::uint64_t converted = 0;
    GetEncryptionProgress(disk, converted, total);
    if (mode == kModeMbrWholeDisk || mode == kModeGptWholeDisk || mode == kModeRemovableWhole) {
        // What is left below the front is still to decrypt.
        auto& d = const_cast<ZxpFdeDisk&>(disk);
        Entry e(d, 0);
        total = e.front() > e.start() ? e.front() - e.start() : 0;
        done = 0;
        return;
    }
    done = total >= converted ? total - converted : 0;
}

} // namespace zxp::fde
