#include "disk/driver/ConversionThreads.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/driver/ChunkCheck.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/FilterDevice.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SystemData.h"
#include "disk/format/BlockCrc.h"
#include "disk/format/Bytes.h"
#include "disk/format/Zxpfs.h"
#include "disk/kernel/Pool.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kWholeDiskMask = 0xFFFFFFFFu;
constexpr std::uint32_t kLayoutRemovableNone = 2; // the removable routines convert nothing under it

// Status block Flags.
constexpr std::uint32_t kFlagChunked = 0x8;
constexpr std::uint32_t kFlagOneSector = 0x10;
constexpr std::uint32_t kFlag200 = 0x200;
constexpr std::uint32_t kFlag400 = 0x400;

// Entry bits of the two forms.
struct EntryBits
{
    std::uint8_t encrypted, op, current, unsupported, container;
};
constexpr EntryBits kGptBits{0x01, 0x02, 0x04, 0x10, 0x00};
constexpr EntryBits kMbrBits{0x01, 0x08, 0x10, 0x40, 0x04};

// MBR logical entry bits.
constexpr std::uint8_t kLogicalEncrypted = 0x01;
constexpr std::uint8_t kLogicalCurrent = 0x02;
constexpr std::uint8_t kLogicalRequested = 0x08;

constexpr std::size_t kGptStopWord = 467;
constexpr std::size_t kGptCurrentEntry = 475;
constexpr std::size_t kMbrStopWord = 238;
constexpr std::size_t kMbrCurrentPrimary = 412;
constexpr std::size_t kMbrCurrentLogical = 416;
constexpr std::size_t kMbrTempEntry = 5;

std::mutex g_claimLock; // the atomic claim of a disk's conversion flags
std::mutex g_stateLock; // making a disk's conversion state

// One entry of the in-memory status block.
class Entry
{
public:
    Entry(ZxpFdeDisk& disk, std::size_t index)
        : m_gpt(IsGptStatusBlock(disk)), m_p(disk.statusBlock.data() + statblk::kGptEntries +
                                             index * (m_gpt ? statblk::kGptEntrySize : statblk::kMbrEntrySize))
    {}
    std::uint64_t start() const { return disk::loadLe64(m_p + (m_gpt ? 16 : 0)); }
    std::uint64_t total() const { return disk::loadLe64(m_p + (m_gpt ? 24 : 8)); }
    std::uint64_t front() const { return disk::loadLe64(m_p + (m_gpt ? 32 : 16)); }
    void setStart(std::uint64_t v) { disk::storeLe64(m_p + (m_gpt ? 16 : 0), v); }
    void setTotal(std::uint64_t v) { disk::storeLe64(m_p + (m_gpt ? 24 : 8), v); }
    void setFront(std::uint64_t v) { disk::storeLe64(m_p + (m_gpt ? 32 : 16), v); }
    // The MBR form records the chunk being converted; the GPT form has no such field.
    void clearCurrentSector()
    {
        if (!m_gpt)
            disk::storeLe64(m_p + 24, 0);
    }
    std::uint8_t& bits() { return m_p[m_gpt ? 40 : 34]; }
    const EntryBits& names() const { return m_gpt ? kGptBits : kMbrBits; }
    bool has(std::uint8_t bit) const { return (m_p[m_gpt ? 40 : 34] & bit) != 0; }
    void clear() { std::memset(m_p, 0, m_gpt ? statblk::kGptEntrySize : statblk::kMbrEntrySize); }

private:
    bool m_gpt;
    std::uint8_t* m_p;
};

std::uint8_t* block(ZxpFdeDisk& disk)
{
    return disk.statusBlock.data();
}

std::uint32_t flags(const ZxpFdeDisk& disk)
{
    return disk::loadLe32(disk.statusBlock.data() + statblk::kFlags);
}

void setFlags(ZxpFdeDisk& disk, std::uint32_t value)
{
    disk::storeLe32(block(disk) + statblk::kFlags, value);
}

void setStopWord(ZxpFdeDisk& disk, std::uint32_t code)
{
    disk::storeLe32(block(disk) + (IsGptStatusBlock(disk) ? kGptStopWord : kMbrStopWord), code);
}

std::size_t blockEntryCount(const ZxpFdeDisk& disk)
{
    return IsGptStatusBlock(disk) ? statblk::kGptEntryCount : kMbrTempEntry + 1;
}

// The front of a region, in the status block entry behind it (when it has one) and in the region
// table that the sector map reads.
void setFront(ZxpFdeDisk& disk, std::uint32_t region, std::uint64_t front)
{
    if (region < blockEntryCount(disk))
        Entry(disk, region).setFront(front);
    if (region < kRegionCount)
        disk.regions[region].lastWrittenSector.store(static_cast<std::int64_t>(front), std::memory_order_release);
}

void setRegionFlags(ZxpFdeDisk& disk, std::uint32_t region, std::uint16_t set, std::uint16_t clear)
{
    if (region < kRegionCount)
        disk.regions[region].flags = static_cast<std::uint16_t>((disk.regions[region].flags | set) & ~clear);
}

void clearRecord(ZxpFdeDisk& disk)
{
    std::memset(block(disk) + inflight::kKind, 0, 28);
}

// An extent of the status block, checked against the disk: the block comes from the disk.
bool extentInside(const ZxpFdeDisk& disk, std::uint64_t start, std::uint64_t end)
{
    return start <= end && end <= disk.totalSectors;
}

std::uint64_t clampFront(std::uint64_t front, std::uint64_t start, std::uint64_t end)
{
    return std::clamp(front, start, end);
}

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

// Forward pass: chunks from `first` upwards, the shorter remainder last.
std::uint32_t EncryptExtents(ZxpFdeDisk& disk, ZxpFdeConversionState& state, std::uint32_t region, std::uint32_t chunk,
                             std::uint64_t first, std::uint64_t end)
{
    if (first >= end)
        return 0;
    KernelEvent done(EventType::Notification);
    std::uint64_t remaining = end - first;
    for (;;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, remaining));
        if (const std::uint32_t code = convertChunk(disk, state, syncItemType_Encrypt, done, first, n, region))
            return code;
        if (const std::uint32_t stop = disk.stopCode.load())
            return stop;
        if (remaining == n)
            return 0;
        first += n;
        remaining -= n;
    }
}

// Backward pass on the same grid: the shorter remainder at the top first, then whole chunks down.
std::uint32_t DecryptExtents(ZxpFdeDisk& disk, ZxpFdeConversionState& state, std::uint32_t region, std::uint32_t chunk,
                             std::uint64_t first, std::uint64_t end)
{
    if (first >= end)
        return 0;
    KernelEvent done(EventType::Notification);
    std::uint64_t length = end - first;
    std::uint64_t piece = length % chunk;
    if (piece == 0)
        piece = std::min<std::uint64_t>(chunk, length);
    std::uint64_t position = end - piece;
    for (;;) {
        if (const std::uint32_t code = convertChunk(disk, state, syncItemType_Decrypt, done, position,
                                                    static_cast<std::uint32_t>(piece), region))
            return code;
        const std::uint64_t next = std::min<std::uint64_t>(chunk, length - piece);
        if (const std::uint32_t stop = disk.stopCode.load())
            return stop;
        if (length == piece)
            return 0;
        position -= next;
        length -= piece;
        piece = next;
    }
}

void logRun(const char* what, bool resume, std::uint64_t first, std::uint64_t end, std::uint32_t chunk)
{
    ZxpFdeLog("%s : Resume=%d : %lld -> %lld : %lld Chunks and %lld Remain\n", what, resume ? 1 : 0,
              static_cast<long long>(first), static_cast<long long>(end), static_cast<long long>((end - first) / chunk),
              static_cast<long long>((end - first) % chunk));
}

// Converting flags of a region: the front must already hold before the map looks at it.
constexpr std::uint16_t kConvertingClear = kRegionConverting | kRegionOperation;

// The whole disk as one extent, forwards: GPT and MBR differ only in their entry bits.
std::uint32_t encryptWholeDisk(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk, std::uint64_t start, std::uint64_t end, const EntryBits& bits,
                               const char* what)
{
    Entry e(disk, 0);
    std::uint64_t first = start;
    if (p.resume != 0) {
        // A front of 0 means nothing was converted; it never names sector 0 of the disk.
        first = clampFront(e.front(), start, end);
        state.done = first;
        state.total = end;
    } else {
        setFront(disk, 0, start);
        e.bits() |= bits.current;
        setRegionFlags(disk, 0, kRegionConverting, 0);
    }
    ZxpFdeLog("%s: Resume=%d : %lld -> %lld\n", what, p.resume, static_cast<long long>(first),
              static_cast<long long>(end));
    setStopWord(disk, 0);
    if (const std::uint32_t code = EncryptExtents(disk, state, 0, chunk, first, end))
        return code;
    e.bits() = static_cast<std::uint8_t>((e.bits() | bits.encrypted) & ~bits.current);
    setRegionFlags(disk, 0, kRegionEncrypted, kConvertingClear);
    return 0;
}

// The whole disk as one extent, backwards from its front: in whole-disk mode the front alone says
// where the ciphertext ends.
std::uint32_t decryptWholeDisk(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk, std::uint64_t start, std::uint64_t limit, const EntryBits& bits,
                               const char* what)
{
    Entry e(disk, 0);
    const std::uint64_t end = e.front() == 0 ? start : clampFront(e.front(), start, limit);
    if (p.resume != 0) {
        state.total = end;
        state.done = 0;
    } else {
        setRegionFlags(disk, 0, kRegionConverting, 0);
    }
    ZxpFdeLog("%s: Resume=%d : %lld -> %lld\n", what, p.resume, static_cast<long long>(start),
              static_cast<long long>(end));
    setStopWord(disk, 0);
    if (const std::uint32_t code = DecryptExtents(disk, state, 0, chunk, start, end))
        return code;
    e.bits() = static_cast<std::uint8_t>(e.bits() & ~(bits.encrypted | bits.current | bits.op));
    setFront(disk, 0, 0);
    setRegionFlags(disk, 0, 0, kRegionEncrypted | kConvertingClear);
    return 0;
}

// One partition extent forwards: GPT entries and MBR primaries differ only in their entry bits and
// in which region the entry is. Only the first extent of a resumed run starts at its front.
std::uint32_t encryptPartition(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk, std::uint32_t region, bool& firstInRun, const char* what)
{
    Entry e(disk, region);
    const EntryBits& bits = e.names();
    const std::uint64_t start = e.start();
    const std::uint64_t end = start + e.total();
    if (end < start || !extentInside(disk, start, end))
        return kInterruptBadExtent;
    std::uint64_t first = start;
    if (firstInRun)
        first = clampFront(e.front(), start, end);
    else
        setFront(disk, region, start);
    firstInRun = false;
    e.bits() |= bits.current;
    setRegionFlags(disk, region, kRegionConverting, 0);
    logRun(what, p.resume != 0, first, end, chunk);
    setStopWord(disk, 0);
    if (const std::uint32_t code = EncryptExtents(disk, state, region, chunk, first, end))
        return code;
    e.bits() = static_cast<std::uint8_t>((e.bits() | bits.encrypted) & ~(bits.current | bits.op));
    setRegionFlags(disk, region, kRegionEncrypted, kConvertingClear);
    return 0;
}

// Where the ciphertext of an entry ends: everything while it is encrypted and not converting, else its front.
std::uint64_t ciphertextEnd(Entry& e, std::uint64_t start, std::uint64_t end)
{
    if (e.has(e.names().encrypted) && !e.has(e.names().current))
        return end;
    return e.front() == 0 ? start : clampFront(e.front(), start, end);
}

// One partition extent backwards. Only what is ciphertext is decrypted: an entry that was never (or
// only partly) encrypted ends at its front, whatever the run's position.
std::uint32_t decryptPartition(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk, std::uint32_t region, const char* what)
{
    Entry e(disk, region);
    const EntryBits& bits = e.names();
    const std::uint64_t start = e.start();
    const std::uint64_t limit = start + e.total();
    if (limit < start || !extentInside(disk, start, limit))
        return kInterruptBadExtent;
    const std::uint64_t end = ciphertextEnd(e, start, limit);
    setFront(disk, region, end);
    e.bits() |= bits.current;
    setRegionFlags(disk, region, kRegionConverting, 0);
    logRun(what, p.resume != 0, start, end, chunk);
    setStopWord(disk, 0);
    if (const std::uint32_t code = DecryptExtents(disk, state, region, chunk, start, end))
        return code;
    e.bits() = static_cast<std::uint8_t>(e.bits() & ~(bits.encrypted | bits.current | bits.op));
    setFront(disk, region, 0);
    e.clearCurrentSector();
    setRegionFlags(disk, region, 0, kRegionEncrypted | kConvertingClear);
    disk.regions[region].currentSector = 0;
    return 0;
}

// ---- GPT ----

std::uint32_t EncryptionThread_GPT(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                                   std::uint32_t chunk)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeGptWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t end = start + Entry(disk, 0).total();
        if (end < start || !extentInside(disk, start, end))
            return kInterruptBadExtent;
        return encryptWholeDisk(disk, state, p, chunk, start, end, kGptBits, "Encrypt Extents [DISK][GPT]");
    }
    if (mode != kModeGptPartitions && mode != kModeGptWholeByPartitions)
        return 0;
    std::uint32_t index = p.resume != 0 ? disk::loadLe32(block(disk) + kGptCurrentEntry) : 0;
    if (index >= statblk::kGptEntryCount)
        index = 0;
    std::uint64_t done = 0, total = 0;
    GetEncryptionProgress(disk, done, total);
    state.done = done;
    state.total = total;
    bool firstInRun = p.resume != 0;
    for (; index < statblk::kGptEntryCount; ++index) {
        Entry e(disk, index);
        if (!e.has(kGptBits.op) || e.has(kGptBits.encrypted) || e.has(kGptBits.unsupported))
            continue;
        if (const std::uint32_t code =
                encryptPartition(disk, state, p, chunk, index, firstInRun, "Encrypt Extents [PART][GPT]"))
            return code;
    }
    return 0;
}

std::uint32_t DecryptionThread_GPT(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                                   std::uint32_t chunk)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeGptWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t limit = start + Entry(disk, 0).total();
        if (limit < start || !extentInside(disk, start, limit))
            return kInterruptBadExtent;
        return decryptWholeDisk(disk, state, p, chunk, start, limit, kGptBits, "Decrypt Extents [DISK][GPT]");
    }
    if (mode != kModeGptPartitions && mode != kModeGptWholeByPartitions)
        return 0;
    std::uint32_t index = p.resume != 0 ? disk::loadLe32(block(disk) + kGptCurrentEntry) : 0;
    if (index >= statblk::kGptEntryCount)
        index = 0;
    std::uint64_t done = 0, total = 0;
    GetDecryptionProgress(disk, done, total);
    state.done = done;
    state.total = total;
    for (; index < statblk::kGptEntryCount; ++index) {
        if (!Entry(disk, index).has(kGptBits.op))
            continue;
        if (const std::uint32_t code = decryptPartition(disk, state, p, chunk, index, "Decrypt Extents [PART][GPT]"))
            return code;
    }
    return 0;
}

// ---- MBR ----

struct Logical
{
    std::uint8_t* p;
    std::uint32_t extPartOff() const { return disk::loadLe32(p); }
    std::uint32_t total() const { return disk::loadLe32(p + 4); }
    std::uint16_t offset() const { return disk::loadLe16(p + 8); }
    std::uint8_t& bits() { return p[10]; }
};

Logical logical(ZxpFdeDisk& disk, std::size_t k)
{
    return Logical{block(disk) + statblk::kMbrLogicalEntries + k * statblk::kMbrLogicalEntrySize};
}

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

std::uint32_t EncryptionThread(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeMbrWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t end = Entry(disk, 0).total(); // the disk entry's total is the end of the disk
        if (!extentInside(disk, start, end))
            return kInterruptBadExtent;
        return encryptWholeDisk(disk, state, p, chunk, start, end, kMbrBits, "Encrypt Extents [DISK]");
    }
    std::uint8_t* b = block(disk);
    std::uint32_t index = p.resume != 0 ? disk::loadLe32(b + kMbrCurrentPrimary) : 0;
    if (index > 3 && index != kMbrTempEntry)
        index = 0;
    std::uint64_t done = 0, total = 0;
    GetEncryptionProgress(disk, done, total);
    state.done = done;
    state.total = total;
    std::uint64_t extStart = extendedStart(disk);
    bool firstInRun = p.resume != 0;
    for (; index < 4; ++index) {
        disk::storeLe32(b + kMbrCurrentPrimary, index);
        const std::uint32_t region = index + 1;
        Entry e(disk, region);
        if (!e.has(kMbrBits.encrypted) && e.has(kMbrBits.container)) {
            extStart = e.start();
            continue;
        }
        if (e.has(kMbrBits.encrypted) || !e.has(kMbrBits.op))
            continue;
        if (const std::uint32_t code =
                encryptPartition(disk, state, p, chunk, region, firstInRun, "Encrypt Extents [PART]"))
            return code;
    }
    if (extStart == 0)
        return 0;
    std::size_t k = 0;
    if (firstInRun) {
        for (std::size_t i = 0; i < statblk::kMbrMaxLogical; ++i) {
            if ((logical(disk, i).bits() & kLogicalCurrent) != 0) {
                k = i;
                break;
            }
        }
    }
    for (; k < statblk::kMbrMaxLogical; ++k) {
        Logical l = logical(disk, k);
        if ((l.bits() & kLogicalRequested) == 0 || (l.bits() & kLogicalEncrypted) != 0 || l.total() == 0)
            continue;
        // 64-bit: the sum of three 32-bit fields passes 2^32 near the end of a 2 TiB disk.
        const std::uint64_t base = extStart + l.offset() + std::uint64_t{l.extPartOff()};
        const std::uint64_t end = base + l.total();
        if (!extentInside(disk, base, end))
            return kInterruptBadExtent;
        const bool resuming = firstInRun && (l.bits() & kLogicalCurrent) != 0;
        const std::uint64_t first = resuming ? clampFront(Entry(disk, kMbrTempEntry).front(), base, end) : base;
        firstInRun = false;
        logRun("Encrypt Extents [LOGICAL]", p.resume != 0, first, end, chunk);
        if (!resuming)
            clearTemp(disk);
        fillTemp(disk, base, l.total(), first);
        l.bits() |= kLogicalCurrent;
        setRegionFlags(disk, 6 + static_cast<std::uint32_t>(k), kRegionConverting, 0);
        disk::storeLe32(b + kMbrCurrentPrimary, kMbrTempEntry);
        disk::storeLe16(b + kMbrCurrentLogical, static_cast<std::uint16_t>(k));
        setStopWord(disk, 0);
        if (const std::uint32_t code = EncryptExtents(disk, state, kMbrTempEntry, chunk, first, end))
            return code;
        l.bits() = static_cast<std::uint8_t>((l.bits() | kLogicalEncrypted) & ~(kLogicalCurrent | kLogicalRequested));
        setRegionFlags(disk, 6 + static_cast<std::uint32_t>(k), kRegionEncrypted, kConvertingClear);
        clearTemp(disk);
    }
    return 0;
}

std::uint32_t DecryptionThread(ZxpFdeDisk& disk, ZxpFdeConversionState& state, const ConversionThreadParams& p,
                               std::uint32_t chunk)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeMbrWholeDisk && p.partitionMask == kWholeDiskMask) {
        const std::uint64_t start = Entry(disk, 0).start();
        const std::uint64_t limit = Entry(disk, 0).total();
        if (!extentInside(disk, start, limit))
            return kInterruptBadExtent;
        if (const std::uint32_t code =
                decryptWholeDisk(disk, state, p, chunk, start, limit, kMbrBits, "Decrypt Extents [DISK]"))
            return code;
        disk::storeLe64(block(disk) + statblk::kMbrEntries + 24, 0);
        disk.regions[0].currentSector = 0;
        return 0;
    }
    std::uint8_t* b = block(disk);
    std::uint32_t index = p.resume != 0 ? disk::loadLe32(b + kMbrCurrentPrimary) : 0;
    if (index > 3 && index != kMbrTempEntry)
        index = 0;
    std::uint64_t done = 0, total = 0;
    GetDecryptionProgress(disk, done, total);
    state.done = done;
    state.total = total;
    // The extended partition is never converted and so never marked encrypted: its start is taken
    // whatever its bits say, or its logical drives would stay encrypted for good.
    const std::uint64_t extStart = extendedStart(disk);
    bool firstInRun = p.resume != 0;
    for (; index < 4; ++index) {
        disk::storeLe32(b + kMbrCurrentPrimary, index);
        const std::uint32_t region = index + 1;
        Entry e(disk, region);
        if (!e.has(kMbrBits.encrypted) || !e.has(kMbrBits.op) || e.has(kMbrBits.container))
            continue;
        firstInRun = false;
        if (const std::uint32_t code = decryptPartition(disk, state, p, chunk, region, "Decrypt Extents [PART]"))
            return code;
    }
    if (extStart == 0)
        return 0;
    for (std::size_t k = 0; k < statblk::kMbrMaxLogical; ++k) {
        Logical l = logical(disk, k);
        if ((l.bits() & kLogicalEncrypted) == 0 || (l.bits() & kLogicalRequested) == 0 || l.total() == 0)
            continue;
        const std::uint64_t base = extStart + l.offset() + std::uint64_t{l.extPartOff()};
        const std::uint64_t limit = base + l.total();
        if (!extentInside(disk, base, limit))
            return kInterruptBadExtent;
        // Only the drive that was converting when the run stopped ends at the temporary entry's front.
        const bool resuming = firstInRun && (l.bits() & kLogicalCurrent) != 0;
        Entry temp(disk, kMbrTempEntry);
        const std::uint64_t end = resuming ? (temp.front() == 0 ? base : clampFront(temp.front(), base, limit)) : limit;
        firstInRun = false;
        logRun("Decrypt Extents [LOGICAL]", p.resume != 0, base, end, chunk);
        if (!resuming)
            clearTemp(disk);
        fillTemp(disk, base, l.total(), end);
        l.bits() |= kLogicalCurrent;
        setRegionFlags(disk, 6 + static_cast<std::uint32_t>(k), kRegionConverting, 0);
        disk::storeLe32(b + kMbrCurrentPrimary, kMbrTempEntry);
        disk::storeLe16(b + kMbrCurrentLogical, static_cast<std::uint16_t>(k));
        setStopWord(disk, 0);
        if (const std::uint32_t code = DecryptExtents(disk, state, kMbrTempEntry, chunk, base, end))
            return code;
        l.bits() = static_cast<std::uint8_t>(l.bits() & ~(kLogicalEncrypted | kLogicalCurrent | kLogicalRequested));
        setRegionFlags(disk, 6 + static_cast<std::uint32_t>(k), 0, kRegionEncrypted | kConvertingClear);
        clearTemp(disk);
    }
    return 0;
}

// ---- removable media ----

std::uint8_t* mediaRecord(ZxpFdeDisk& disk)
{
    return disk.recordSectorCopy.data() + disk.recordOffset;
}

// The extent of a removable medium: from its media record, never below the sector behind the record
// sector, so that the record (and the partition table in front of it) stays readable.
bool removableExtent(ZxpFdeDisk& disk, std::uint64_t& start, std::uint64_t& end)
{
    const std::uint8_t* record = mediaRecord(disk);
    start = std::max<std::uint64_t>(disk::loadLe64(record + mediarec::kFirstSector), disk.recordSector + 1);
    end = disk::loadLe64(record + mediarec::kEndSector);
    if (!extentInside(disk, start, end))
        return false;
    Entry e(disk, 0);
    e.setStart(start);
    e.setTotal(end);
    return true;
}

std::uint32_t EncryptionThread_Removable(ZxpFdeDisk& disk, ZxpFdeConversionState& state,
                                         const ConversionThreadParams& p, std::uint32_t chunk)
{
    std::uint64_t start = 0, end = 0;
    if (!removableExtent(disk, start, end))
        return kInterruptBadExtent;
    // The front is where the next chunk begins: the record of a chunk in flight relies on it. A
    // front of 0 means nothing was converted.
    if (p.resume != 0)
        setFront(disk, 0, clampFront(disk::loadLe64(mediaRecord(disk) + mediarec::kFront), start, end));
    return encryptWholeDisk(disk, state, p, chunk, start, end, kMbrBits, "Encrypt Extents [DISK][REMOVABLE]");
}

std::uint32_t DecryptionThread_Removable(ZxpFdeDisk& disk, ZxpFdeConversionState& state,
                                         const ConversionThreadParams& p, std::uint32_t chunk)
{
    std::uint64_t start = 0, limit = 0;
    if (!removableExtent(disk, start, limit))
        return kInterruptBadExtent;
    // Decryption ends its chunks at the front: it must name the top of the ciphertext.
    const std::uint64_t front = disk::loadLe64(mediaRecord(disk) + mediarec::kFront);
    const std::uint64_t end = front == 0 ? start : clampFront(front, start, limit);
    setFront(disk, 0, end);
    state.total = end - start;
    state.done = 0;
    return decryptWholeDisk(disk, state, p, chunk, start, limit, kMbrBits, "Decrypt Extents [DISK][REMOVABLE]");
}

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

// Settles the chunk left in flight as an item of the disk's queue, inside a window over its sectors:
// requests queued since the thread was claimed are performed before or after it, never while its
// sectors are half put right, and direct requests over them land first or take the queue. A queue
// that is closing takes nothing: the record stays on the disk, to be settled when it is next found.
NTSTATUS settleInQueue(ZxpFdeDisk& disk)
{
    if (!disk.syncQueue)
        return STATUS_DEVICE_NOT_READY;
    const std::uint8_t* b = block(disk);
    std::uint64_t first = disk::loadLe64(b + inflight::kFirst);
    std::uint32_t count = disk::loadLe32(b + inflight::kCount);
    if (first > disk.totalSectors || count > disk.totalSectors - first)
        first = count = 0; // not a chunk of this disk: refused by the settle, nothing to hold off
    KernelEvent done(EventType::Notification);
    NTSTATUS settled = STATUS_SUCCESS;
    const NTSTATUS queued =
        disk.syncQueue->QueueConversionItem(disk, syncItemType_Settle, done, first, count, 0, &settled);
    if (queued != STATUS_PENDING)
        return queued;
    done.wait();
    return settled;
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
    if (ChunkInFlight(disk) && !NT_SUCCESS(settleInQueue(disk)))
        code = kInterruptChunkFailed;
    if (code == 0 && removable) {
        code = encrypt ? EncryptionThread_Removable(disk, state, params, chunk)
                       : DecryptionThread_Removable(disk, state, params, chunk);
    } else if (code == 0) {
        const bool gpt = IsGptStatusBlock(disk);
        if (encrypt)
            code =
                gpt ? EncryptionThread_GPT(disk, state, params, chunk) : EncryptionThread(disk, state, params, chunk);
        else
            code =
                gpt ? DecryptionThread_GPT(disk, state, params, chunk) : DecryptionThread(disk, state, params, chunk);
    }

    // Ending.
    if (code != 0) {
        // A chunk whose write failed part-way is settled now, while its data is at hand.
        if (ChunkInFlight(disk))
            settleInQueue(disk);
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

std::int64_t StatusLocation(const ZxpFdeDisk& disk)
{
    return LocateMetadataFile(disk, "statblk", kFixedSectorStatus);
}

NTSTATUS FlushLowerDevice(ZxpFdeDisk& disk)
{
    if (disk.lowerDevice == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    IoRequest request;
    request.major = IrpMajor::Flush;
    const NTSTATUS status = IoCallDriverAndWait(*disk.lowerDevice, request);
    if (status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED)
        return STATUS_SUCCESS;
    return status;
}

bool UsesMediaRecord(const ZxpFdeDisk& disk)
{
    return disk.removableMediaDisk != 0 && disk.sectorSize == 512 && disk.recordSectorCopy.size() == 512 &&
           disk.recordOffset >= 0 && static_cast<std::size_t>(disk.recordOffset) + mediarec::kSize <= 512 &&
           !IsGptStatusBlock(disk) && StatusMode(disk) == kModeRemovableWhole;
}

NTSTATUS WriteMediaRecord(ZxpFdeDisk& disk)
{
    if (!UsesMediaRecord(disk))
        return kStatusNotFound;
    std::uint8_t* record = mediaRecord(disk);
    const std::uint8_t* b = block(disk);
    Entry e(disk, 0);
    disk::storeLe32(record + mediarec::kConversionFlags, flags(disk));
    disk::storeLe64(record + mediarec::kFirstSector, e.start());
    disk::storeLe64(record + mediarec::kEndSector, e.total());
    disk::storeLe64(record + mediarec::kFront, e.front());
    disk::storeLe32(record + mediarec::kStopCode, disk::loadLe32(b + kMbrStopWord));
    std::memset(record + mediaflight::kKind, 0, mediaflight::kSize);
    if (ChunkInFlight(disk)) {
        record[mediaflight::kKind] = b[inflight::kKind];
        record[mediaflight::kRegion] = b[inflight::kRegion];
        disk::storeLe16(record + mediaflight::kMarker, inflight::kMarkerValue);
        disk::storeLe32(record + mediaflight::kCount, disk::loadLe32(b + inflight::kCount));
        disk::storeLe64(record + mediaflight::kCheck, disk::loadLe64(b + inflight::kCheck));
        disk::storeLe32(record + mediaflight::kFirstLow,
                        static_cast<std::uint32_t>(disk::loadLe64(b + inflight::kFirst)));
    }
    // The sector as the medium holds it now: outside the record it belongs to the volume, and a
    // medium that no longer carries this record (changed, or its record overwritten) gets nothing.
    std::uint8_t now[512];
    NTSTATUS status = ReadSectors(disk, disk.recordSector, 1, now, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    const std::uint8_t* found = now + disk.recordOffset;
    if (FindRemovableRecordOffset(now) != disk.recordOffset ||
        std::memcmp(found, record, mediarec::kConversionFlags) != 0 ||
        std::memcmp(found + 244, record + 244, mediarec::kSize - 244) != 0) {
        ZxpFdeLog("Disk %u: the medium no longer carries its media record; progress not written\n",
                  static_cast<unsigned>(disk.diskNumber));
        return kStatusDataError;
    }
    std::memcpy(now + disk.recordOffset, record, mediarec::kSize);
    status = WriteSectors(disk, disk.recordSector, 1, now, SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    if (!NT_SUCCESS(status))
        ZxpFdeLog("Media record of disk %u not written: %08X\n", static_cast<unsigned>(disk.diskNumber),
                  static_cast<unsigned>(status));
    else
        std::memcpy(disk.recordSectorCopy.data(), now, 512);
    secureWipe(now, sizeof(now));
    return status;
}

NTSTATUS SettleMediaRecordChunk(ZxpFdeDisk& disk)
{
    if (!UsesMediaRecord(disk))
        return STATUS_SUCCESS;
    const std::uint8_t* record = mediaRecord(disk);
    clearRecord(disk);
    const std::uint8_t kind = record[mediaflight::kKind];
    if (kind == 0 || disk::loadLe16(record + mediaflight::kMarker) != inflight::kMarkerValue)
        return STATUS_SUCCESS;
    std::uint8_t* b = block(disk);
    const std::uint32_t count = disk::loadLe32(record + mediaflight::kCount);
    const std::uint64_t front = Entry(disk, 0).front();
    // Encryption writes its chunk at the front, decryption the chunk that ends there.
    std::uint64_t first = kind == 1 ? front : front - count;
    if ((kind != 1 && kind != 2) || (kind == 2 && front < count) ||
        static_cast<std::uint32_t>(first) != disk::loadLe32(record + mediaflight::kFirstLow)) {
        // A record that names no chunk we can place: kept as not valid, so no conversion runs over it.
        ZxpFdeLog("Disk %u: the media record's chunk in flight does not fit its front\n",
                  static_cast<unsigned>(disk.diskNumber));
        b[inflight::kKind] = 0xFF;
        first = 0;
    } else {
        b[inflight::kKind] = kind;
    }
    b[inflight::kRegion] = record[mediaflight::kRegion];
    disk::storeLe16(b + inflight::kMarker, inflight::kMarkerValue);
    disk::storeLe64(b + inflight::kFirst, first);
    disk::storeLe32(b + inflight::kCount, count);
    disk::storeLe64(b + inflight::kCheck, disk::loadLe64(record + mediaflight::kCheck));
    return RecoverInterruptedChunk(disk);
}

NTSTATUS WriteStatusBlock(ZxpFdeDisk& disk)
{
    if (UsesMediaRecord(disk))
        return WriteMediaRecord(disk);
    const std::int64_t at = StatusLocation(disk);
    if (at <= 0)
        return kStatusNotFound;
    disk::ZxpBlockCrc32(block(disk));
    NTSTATUS status = WriteSectors(disk, static_cast<std::uint64_t>(at), 1, block(disk), SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    disk.statusRewrite = NT_SUCCESS(status) ? 0 : 1;
    if (!NT_SUCCESS(status))
        ZxpFdeLog("Status block of disk %u not written: %08X\n", static_cast<unsigned>(disk.diskNumber),
                  static_cast<unsigned>(status));
    return status;
}

bool ChunkInFlight(const ZxpFdeDisk& disk)
{
    const std::uint8_t* b = disk.statusBlock.data();
    return b[inflight::kKind] != 0 && disk::loadLe16(b + inflight::kMarker) == inflight::kMarkerValue;
}

NTSTATUS RecoverInterruptedChunk(ZxpFdeDisk& disk)
{
    if (!ChunkInFlight(disk))
        return STATUS_SUCCESS;
    std::uint8_t* b = block(disk);
    const bool encrypt = b[inflight::kKind] == 1;
    const std::uint32_t region = b[inflight::kRegion];
    const std::uint64_t first = disk::loadLe64(b + inflight::kFirst);
    const std::uint32_t count = disk::loadLe32(b + inflight::kCount);
    const std::uint64_t check = disk::loadLe64(b + inflight::kCheck);
    const std::uint32_t unitsPerSector = disk.sectorSize / 512;
    const std::uint64_t bytes = std::uint64_t{count} * disk.sectorSize;
    if ((b[inflight::kKind] != 1 && b[inflight::kKind] != 2) || region >= blockEntryCount(disk) || count == 0 ||
        bytes > (std::uint64_t{256} << 20) || first > disk.totalSectors || count > disk.totalSectors - first ||
        unitsPerSector == 0) {
        ZxpFdeLog("Disk %u: the record of the chunk in flight is not valid\n", static_cast<unsigned>(disk.diskNumber));
        return kStatusDataError;
    }
    if (disk.placeholderKey != 0 || !disk.keyObject || disk.keyObject->active == 0)
        return kStatusDataError;

    PoolBuffer raw(static_cast<std::size_t>(bytes), poolTag("zxcr"));
    PoolBuffer converted(static_cast<std::size_t>(bytes), poolTag("zxcr"));
    if (!raw || !converted)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ReadSectors(disk, first, count, raw.data(), SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    const auto length = static_cast<std::uint32_t>(bytes);
    const std::uint32_t units = length / 512;
    const std::uint64_t offset = first * disk.sectorSize;
    // Each unit's ciphertext either way: as it stands (already converted when encrypting, not yet
    // when decrypting) or as the raw unit would encrypt.
    status = EncryptForWrite(disk, converted.data(), raw.data(), units, offset, true);
    if (!NT_SUCCESS(status))
        return status;
    // The write reaches the disk from its first sector upwards: find how many units it reached. The
    // largest match wins; sectors that the map never transforms score the same either way.
    std::int64_t reached = -1;
    std::uint64_t before = 0; // the written prefix's units
    std::uint64_t after = 0;  // the rest
    for (std::uint32_t i = 0; i < units; ++i)
        after +=
            encrypt ? UnitCheck(converted.data() + std::size_t{i} * 512) : UnitCheck(raw.data() + std::size_t{i} * 512);
    for (std::uint32_t k = 0; k <= units; ++k) {
        if (k % unitsPerSector == 0 && before + after == check)
            reached = k;
        if (k == units)
            break;
        const std::uint64_t a = UnitCheck(raw.data() + std::size_t{k} * 512);
        const std::uint64_t c = UnitCheck(converted.data() + std::size_t{k} * 512);
        // Unit k moves from the unwritten rest into the written prefix.
        before += encrypt ? a : c;
        after -= encrypt ? c : a;
    }
    if (reached < 0) {
        ZxpFdeLog(
            "*** Disk %u: chunk at %lld (%u sectors) matches no state of its interrupted write; left as it is ***\n",
            static_cast<unsigned>(disk.diskNumber), static_cast<long long>(first), static_cast<unsigned>(count));
        return kStatusDataError;
    }
    const std::uint32_t doneSectors = static_cast<std::uint32_t>(reached) / unitsPerSector;
    if (doneSectors == count) {
        // The whole chunk reached the disk: only its front was not recorded.
        setFront(disk, region, encrypt ? first + count : first);
    } else if (doneSectors != 0) {
        // Part of it did: those sectors get back what they held, and the front stays where it was.
        const std::uint32_t back = doneSectors * unitsPerSector;
        std::uint8_t* out = converted.data();
        if (encrypt) {
            status = DecryptAfterRead(disk, out, raw.data(), back, offset, true);
            if (!NT_SUCCESS(status))
                return status;
        }
        status = WriteSectors(disk, first, doneSectors, out, SL_OVERRIDE_VERIFY_VOLUME);
        if (NT_SUCCESS(status))
            status = FlushLowerDevice(disk);
        if (!NT_SUCCESS(status))
            return status;
    }
    ZxpFdeLog("Disk %u: interrupted chunk at %lld settled (%u of %u sectors had been written)\n",
              static_cast<unsigned>(disk.diskNumber), static_cast<long long>(first), doneSectors,
              static_cast<unsigned>(count));
    clearRecord(disk);
    return WriteStatusBlock(disk);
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

void GetEncryptionProgress(const ZxpFdeDisk& constDisk, std::uint64_t& done, std::uint64_t& total)
{
    auto& disk = const_cast<ZxpFdeDisk&>(constDisk); // read only: Entry views the block
    done = 0;
    total = 0;
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeMbrWholeDisk || mode == kModeGptWholeDisk) {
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
    if (mode == kModeMbrWholeDisk || mode == kModeGptWholeDisk) {
        // What is left below the front is still to decrypt.
        auto& d = const_cast<ZxpFdeDisk&>(disk);
        Entry e(d, 0);
        total = e.front() > e.start() ? e.front() - e.start() : 0;
        done = 0;
        return;
    }
    done = total >= converted ? total - converted : 0;
}

// ---- the worker's side: the record ahead of each chunk and the front behind it ----

NTSTATUS ZxpFdeDisk::BeginChunkWrite(std::uint32_t region, std::uint64_t first, std::uint32_t count, bool encrypt,
                                     std::uint64_t check)
{
    if (!conversion || conversionThreadRunning.load() == 0)
        return STATUS_SUCCESS;
    if (region >= blockEntryCount(*this))
        return STATUS_INVALID_PARAMETER;
    std::uint8_t* b = statusBlock.data();
    b[inflight::kKind] = encrypt ? 1 : 2;
    b[inflight::kRegion] = static_cast<std::uint8_t>(region);
    disk::storeLe16(b + inflight::kMarker, inflight::kMarkerValue);
    disk::storeLe64(b + inflight::kFirst, first);
    disk::storeLe32(b + inflight::kCount, count);
    disk::storeLe64(b + inflight::kCheck, check);
    const NTSTATUS status = WriteStatusBlock(*this);
    if (!NT_SUCCESS(status))
        clearRecord(*this); // nothing of the chunk is written
    return status;
}

NTSTATUS ZxpFdeDisk::CommitChunk(std::uint32_t region, std::uint64_t front, bool removable)
{
    if (!conversion || conversionThreadRunning.load() == 0) {
        SetRegionLastWritten(region, front, removable);
        return STATUS_SUCCESS;
    }
    // The data first: until it is durable the record in flight stays, in memory and on the disk.
    NTSTATUS status = FlushLowerDevice(*this);
    if (!NT_SUCCESS(status))
        return status;
    if (region < blockEntryCount(*this))
        Entry(*this, region).setFront(front);
    clearRecord(*this);
    status = WriteStatusBlock(*this);
    // The chunk is durable either way: a block that did not reach the disk leaves the record there,
    // which names this chunk as completely written.
    if (region < kRegionCount)
        regions[region].lastWrittenSector.store(static_cast<std::int64_t>(front), std::memory_order_release);
    return status;
}

NTSTATUS ZxpFdeDisk::SettleChunkInFlight()
{
    return RecoverInterruptedChunk(*this);
}

} // namespace zxp::fde
