/*
 * Maps every 512-byte sector of a disk to ciphertext or plaintext and turns the buffers of reads
 * and writes to match. LoadStatusRegions fills the region table from a status block and has to run
 * before the lookups mean anything; IsSectorEncrypted and FindRegion then answer from that table,
 * the block's mode and the exclusions. EncryptForWrite and DecryptAfterRead share one path, which
 * takes a removable medium by its record view, a run inside one region in bulk and the rest sector
 * by sector. A region's front is an atomic that may move between two lookups, so the bulk path
 * loads it once per run.
 */
#include "disk/driver/SectorMap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "disk/driver/ChunkJournal.h"
#include "disk/driver/Driver.h"
#include "disk/driver/RemovableRecord.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {

using namespace kernel;

namespace {

// Lookups and transforms count in this unit whatever the disk's own sector size is: byte offset
// 1048576 is sector 2048. Only the check for a chunk in flight scales by the disk's sector size.
constexpr std::uint32_t kUnit = 512;

// One of the three flags is enough. With none set, IsSectorExcluded answers -1 for all sectors, so
// nothing on the disk is transformed.
bool hasConversionState(const ZxpFdeDisk& disk)
{
    return disk.isProtected.load() != 0 || disk.encrypting.load() != 0 || disk.decrypting.load() != 0;
}

// The function pointer is part of the test because transformUnit calls it unchecked.
bool keyActive(const ZxpFdeDisk& disk)
{
    return disk.keyObject && disk.keyObject->active != 0 && disk.keyObject->transform != nullptr;
}

// In these modes each partition has its own front and its flags count; in the whole-disk modes
// only the front of region 0 does.
bool isRegionMode(std::uint32_t mode)
{
    return mode == kModeMbrPartitions || mode == kModeGptPartitions || mode == kModeGptWholeByPartitions;
}

bool gptLayout(const ZxpFdeDisk& disk)
{
    return disk.gptDisk != 0 || IsGptStatusBlock(disk);
}

// The regions a partition-mode lookup walks: the partitions and logical drives of an MBR disk
// (never the disk entry), the entries of a GPT disk.
std::pair<int, int> partitionRegionRange(const ZxpFdeDisk& disk)
{
    // Logical drives start at index 6 of the MBR table. Unused slots may lie inside either range:
    // their length is 0, so regionHolds refuses them.
    return gptLayout(disk) ? std::pair{0, static_cast<int>(statblk::kGptEntryCount)}
                           : std::pair{1, static_cast<int>(kRegionCount)};
}

// The region fields come from the disk: sums saturate instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    // An overflow needs two operands of the same sign, so the sign of b alone tells which limit
    // was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// The range is half open: start 2048 with 1000 sectors holds 2048 to 3047. A length of zero, or
// one that reads as negative from the disk, holds nothing.
bool regionHolds(const ZxpFdeRegion& region, std::int64_t sector)
{
    return region.totalSectors > 0 && region.startSector <= sector &&
           sector < saturatingAdd(region.startSector, region.totalSectors);
}

// The sector below which the region holds ciphertext: all of it once it is encrypted and no longer
// converting, else its conversion front.
std::int64_t ciphertextEnd(const ZxpFdeRegion& region)
{
    return disk::CiphertextEnd(region.flags, region.startSector, region.totalSectors,
                               region.lastWrittenSector.load(std::memory_order_acquire));
}

// The region's start is not tested here. The lookup by mode has checked it with regionHolds; a
// caller that passes its own region index must know that the sector lies in that region.
int regionRule(const ZxpFdeRegion& region, std::int64_t sector)
{
    return sector < ciphertextEnd(region) ? 1 : 0;
}

std::uint32_t logicalCount(const ZxpFdeDisk& disk)
{
    // The count is read from the status block, so it is capped before a loop relies on it.
    return std::min<std::uint32_t>(zxp::loadLe16(disk.statusBlock.data() + statblk::kMbrLogicalCount),
                                   statblk::kMbrMaxLogical);
}

bool touchesSkipChunk(const ZxpFdeDisk& disk, std::int64_t first, std::int64_t count)
{
    const std::int64_t start = static_cast<std::int64_t>(zxp::loadLe64(disk.skipChunk.data() + 8));
    const std::int64_t length = zxp::loadLe32(disk.skipChunk.data() + 16);
    // A zero length means no chunk. The overlap test below would still report a hit for an empty
    // range whose start lies inside the run.
    if (length == 0)
        return false;
    // Both ranges are half open. For a chunk at 1000 with 8 sectors, a run of 8 from 992 does not
    // touch it, a run of 9 does.
    return first < saturatingAdd(start, length) && start < saturatingAdd(first, count);
}

// Callers must have seen keyActive answer true, since neither the key object nor its function is
// tested here. The sector number goes into the transform, so data encrypted for one sector must be
// decrypted under the same number.
NTSTATUS transformUnit(const ZxpFdeDisk& disk, std::uint32_t direction, std::int64_t sector, const std::uint8_t* src,
                       std::uint8_t* dst)
{
    const disk::ZxpFdeKeyObject* key = disk.keyObject.get();
    return key->transform(direction, static_cast<std::uint64_t>(sector), kUnit, src, dst, key) == 0
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Source and target may be the same buffer, where nothing needs doing, or may overlap, hence
// memmove.
void copyUnits(std::uint8_t* dst, const std::uint8_t* src, std::size_t units)
{
    if (dst != src && units != 0)
        std::memmove(dst, src, units * kUnit);
}

// The record sector of an encrypted removable medium is stored in the clear but without the marks
// that make it a boot sector, so that the system never takes the encrypted medium for a readable
// volume; reads through the driver put the marks back.
void hideBootMarks(std::uint8_t* sector, const std::uint8_t* record)
{
    std::memset(sector, 0, 3);
    // The eight bytes after the jump are cleared only when the record's bytes 4 and 5 are both
    // set. restoreBootMarks makes the same test, and the two must stay matched or a read would not
    // undo what the write did.
    if (record[4] != 0 && record[5] != 0)
        std::memset(sector + 3, 0, 8);
    sector[510] = 0;
    sector[511] = 0;
}

// The jump bytes and the closing 55 AA come back as constants, the eight bytes at 3 from the
// record's copy at offset 244.
void restoreBootMarks(std::uint8_t* sector, const std::uint8_t* record)
{
    sector[0] = 0xEB;
    sector[1] = 0x58;
    sector[2] = 0x90;
    if (record[4] != 0 && record[5] != 0)
        std::memcpy(sector + 3, record + 244, 8);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// The per-sector forms of a removable medium with a loaded record, all from the one view of the
// record the request took.
NTSTATUS transformRemovable(ZxpFdeDisk& disk, const ZxpFdeRecordView& view, std::uint32_t direction, std::uint8_t* dst,
                            const std::uint8_t* src, std::uint32_t count, std::uint64_t byteOffset, bool force)
{
    const bool active = keyActive(disk);
    const std::uint8_t* record = view.record();
    const std::int64_t first = static_cast<std::int64_t>(byteOffset / kUnit);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t sector = first + i;
        std::uint8_t* out = dst + std::size_t{i} * kUnit;
        const std::uint8_t* in = src + std::size_t{i} * kUnit;
        const int state = IsSectorEncrypted(disk, sector, -1);
        // An excluded sector (-1) stays in the clear even when forced; force only adds the sectors
        // that still count as plaintext (0).
        if (active && (state == 1 || (force && state != -1))) {
            const NTSTATUS status = transformUnit(disk, direction, sector, in, out);
            if (!NT_SUCCESS(status))
                return status;
        } else {
            copyUnits(out, in, 1);
        }
        // The record sector is excluded from conversion, so at this point the target holds it in
        // the clear and the marks can be changed there, leaving the source as it was.
        if (sector == static_cast<std::int64_t>(view.recordSector) && active && (record[6] & 1) != 0) {
            // The marks never reach into the record itself: it must stay findable on the medium.
            std::uint8_t kept[316];
            // A record at offset 196 ends at byte 511 and so covers the last two mark bytes;
            // putting the kept bytes back lets the record win. The copy stays inside the sector
            // because publishView refuses an offset where the record does not fit whole.
            const std::size_t at = static_cast<std::size_t>(view.offset);
            std::memcpy(kept, out + at, sizeof(kept));
            if (direction == disk::kXtsEncrypt)
                hideBootMarks(out, record);
            else
                restoreBootMarks(out, record);
            std::memcpy(out + at, kept, sizeof(kept));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS transform(ZxpFdeDisk& disk, std::uint32_t direction, std::uint8_t* dst, const std::uint8_t* src,
                   std::uint32_t count, std::uint64_t byteOffset, bool force)
{
    if (count == 0)
        return STATUS_SUCCESS;
    // The view is taken once and held for the whole run, so a reload meanwhile cannot mix two
    // records. A removable disk without a view goes on along the common path.
    if (disk.removableMediaDisk != 0) {
        if (const std::shared_ptr<const ZxpFdeRecordView> view = CurrentRecordView(disk))
            return transformRemovable(disk, *view, direction, dst, src, count, byteOffset, force);
    }
    // Without an active key the bytes pass unchanged and the call succeeds. WriteNeedsMissingKey
    // is the separate question whether a write would land on ciphertext.
    if (!keyActive(disk) || !hasConversionState(disk)) {
        copyUnits(dst, src, count);
        return STATUS_SUCCESS;
    }
    const std::int64_t first = static_cast<std::int64_t>(byteOffset / kUnit);
    const int r = FindRegion(disk, first);
    // Each logical drive brings an excluded sector in front of it, so an MBR disk that has such
    // drives takes the sector-by-sector path for all its runs.
    const bool touching = touchesSkipChunk(disk, first, count) || (!gptLayout(disk) && logicalCount(disk) != 0);
    // A negative index must be ruled out first, as the last test uses it. With a region of 1000
    // sectors at 2048, a run of 16 from 3040 ends at 3056, past 3048, and is split. FindRegion
    // answers -1 for the GPT whole-disk mode, so those runs come here too.
    if (r < 0 || touching ||
        saturatingAdd(first, count) > saturatingAdd(disk.regions[r].startSector, disk.regions[r].totalSectors)) {
        // Exclusions or region ends may lie inside the run: decide sector by sector.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int64_t sector = first + i;
            const int state = IsSectorEncrypted(disk, sector, -1);
            if (state == 1 || (force && state != -1)) {
                const NTSTATUS status =
                    transformUnit(disk, direction, sector, src + std::size_t{i} * kUnit, dst + std::size_t{i} * kUnit);
                // The sectors before the failing one are already in the target, so after an error
                // the buffer is a mixture and must not be used.
                if (!NT_SUCCESS(status))
                    return status;
            } else {
                copyUnits(dst + std::size_t{i} * kUnit, src + std::size_t{i} * kUnit, 1);
            }
        }
        return STATUS_SUCCESS;
    }
    // The run lies in one region: ciphertext up to the front, plaintext from there.
    const std::uint32_t mode = StatusMode(disk);
    const ZxpFdeRegion& region = disk.regions[r];
    // This has to choose the same end as IsSectorEncrypted does for the mode, or the bulk path and
    // the sector path would disagree about the same sector.
    const std::int64_t end =
        isRegionMode(mode) ? ciphertextEnd(region) : region.lastWrittenSector.load(std::memory_order_acquire);
    // With the front at 5000, a run of 16 from 4990 gives 10 sectors to transform and 6 to copy. A
    // front before the run gives a negative difference, which becomes 0.
    const std::uint32_t n =
        force ? count : static_cast<std::uint32_t>(std::clamp<std::int64_t>(saturatingAdd(end, -first), 0, count));
    if (n != 0) {
        // Writes are shared out over the worker pool. Reads stay in the caller's thread as one run of
        // units: waking pool threads for a read's pieces cost more than it saved when measured.
        if (direction == disk::kXtsEncrypt) {
            const NTSTATUS status = ParallelEncrypt(disk.keyObject.get(), src, dst, n * kUnit, byteOffset);
            if (!NT_SUCCESS(status))
                return status;
        } else if (disk::ZxpFdeTransformUnits(disk.keyObject.get(), direction, static_cast<std::uint64_t>(first), n,
                                              src, dst) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    copyUnits(dst + std::size_t{n} * kUnit, src + std::size_t{n} * kUnit, count - n);
    return STATUS_SUCCESS;
}

// A conversion that stopped while it wrote a chunk in place left ciphertext and plaintext in it in an
// order that only settling the chunk, with the key, tells apart: the whole chunk is the key's.
bool touchesChunkInFlight(const ZxpFdeDisk& disk, std::uint64_t byteOffset, std::uint64_t bytes)
{
    // The answer comes from the status block and not from the fronts, which cannot tell the two
    // kinds of sector apart inside such a chunk.
    if (!ChunkInFlight(disk))
        return false;
    const std::uint8_t* b = disk.statusBlock.data();
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // Values too large to be a byte range count as touching, so a damaged entry makes the write
    // wait for the key.
    if (__builtin_mul_overflow(zxp::loadLe64(b + inflight::kFirst), std::uint64_t{disk.sectorSize}, &start) ||
        __builtin_mul_overflow(std::uint64_t{zxp::loadLe32(b + inflight::kCount)}, std::uint64_t{disk.sectorSize},
                               &length))
        return true;
    const std::uint64_t end = start + std::min(length, UINT64_MAX - start);
    // With 4096-byte sectors, a chunk of 8 from sector 100 covers bytes 409600 to 442367; a write
    // at 442368 does not touch it.
    return byteOffset < end && start < byteOffset + std::min(bytes, UINT64_MAX - byteOffset);
}

} // namespace

bool IsGptStatusBlock(const ZxpFdeDisk& disk)
{
    return std::memcmp(disk.statusBlock.data(), "ZXGS", 4) == 0;
}

// The two block layouts keep the mode at different offsets. It is read from the block on each
// call, so a change there takes effect without loading the regions again.
std::uint32_t StatusMode(const ZxpFdeDisk& disk)
{
    return zxp::loadLe32(disk.statusBlock.data() + (IsGptStatusBlock(disk) ? statblk::kGptMode : statblk::kMbrMode));
}

// LoadRemovableRecord calls this only while no key is active, so that loading the same record
// again leaves the key in use alone.
NTSTATUS SetDiskKey(ZxpFdeDisk& disk, const std::uint8_t* keyMaterial64)
{
    if (!disk.keyObject)
        return kStatusNoKeyObject;
    disk::ZxpFdeKeyObjectSetKey(disk.keyObject.get(), keyMaterial64);
    return STATUS_SUCCESS;
}

// The table is cleared first and rebuilt in place, so a lookup running meanwhile can see empty
// regions. A block with neither signature leaves the table empty, which DropRemovableRecord relies
// on when it passes its wiped block.
void LoadStatusRegions(ZxpFdeDisk& disk, const std::uint8_t* block)
{
    disk.regionCount = 0;
    for (ZxpFdeRegion& region : disk.regions) {
        region.startSector = 0;
        region.totalSectors = 0;
        region.lastWrittenSector = 0;
        region.currentSector = 0;
        region.reservedSectors = 0;
        region.flags = 0;
    }
    if (std::memcmp(block, "ZXGS", 4) == 0) {
        for (std::size_t i = 0; i < statblk::kGptEntryCount; ++i) {
            const std::uint8_t* entry = block + statblk::kGptEntries + i * statblk::kGptEntrySize;
            ZxpFdeRegion& region = disk.regions[i];
            region.startSector = static_cast<std::int64_t>(zxp::loadLe64(entry + 16));
            region.totalSectors = static_cast<std::int64_t>(zxp::loadLe64(entry + 24));
            region.lastWrittenSector = static_cast<std::int64_t>(zxp::loadLe64(entry + 32));
            const std::uint8_t bits = entry[40];
            region.flags = disk::RegionFlagsFromGptBits(bits);
        }
        // The count covers all entry slots, used or not.
        disk.regionCount = statblk::kGptEntryCount;
        return;
    }
    if (std::memcmp(block, "ZXSB", 4) != 0)
        return;
    std::int64_t extendedStart = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint8_t* entry = block + statblk::kMbrEntries + i * statblk::kMbrEntrySize;
        ZxpFdeRegion& region = disk.regions[i];
        region.startSector = static_cast<std::int64_t>(zxp::loadLe64(entry));
        region.totalSectors = static_cast<std::int64_t>(zxp::loadLe64(entry + 8));
        region.lastWrittenSector = static_cast<std::int64_t>(zxp::loadLe64(entry + 16));
        region.currentSector = static_cast<std::int64_t>(zxp::loadLe64(entry + 24));
        region.reservedSectors = zxp::loadLe16(entry + 32);
        region.flags = zxp::loadLe16(entry + 34);
        // The container's start is the base for the logical drives below; should several entries
        // carry the flag, the last one counts.
        if ((region.flags & kRegionContainer) != 0)
            extendedStart = region.startSector;
    }
    disk.regionCount = 6;
    if (extendedStart == 0)
        return;
    // A total of 0 means the size is not known. The limit is then the largest value the signed
    // start field can hold.
    const std::uint64_t diskEnd = disk.totalSectors != 0 ? disk.totalSectors : std::uint64_t{INT64_MAX};
    for (std::size_t slot = 0; slot < statblk::kMbrMaxLogical; ++slot) {
        const std::uint8_t* entry = block + statblk::kMbrLogicalEntries + slot * statblk::kMbrLogicalEntrySize;
        const std::uint32_t total = zxp::loadLe32(entry + 4);
        if (total == 0)
            continue;
        const std::uint16_t offset = zxp::loadLe16(entry + 8);
        const std::uint8_t bits = entry[10];
        // The start comes from the disk: summed without wrapping, and a logical drive that would
        // begin beyond the disk's end is not one.
        std::uint64_t start = 0;
        // The sign is checked before the cast, which would turn a negative start into a huge one.
        // Container start 1000000, relative start 500000 and offset 2048 give 1502048.
        if (extendedStart < 0 ||
            __builtin_add_overflow(static_cast<std::uint64_t>(extendedStart),
                                   std::uint64_t{zxp::loadLe32(entry)} + offset, &start) ||
            start >= diskEnd)
            continue;
        // The slot number fixes the index, so empty slots leave gaps: with slots 0 and 2 filled,
        // regions 6 and 8 are used while regionCount is 8. It is therefore no upper bound for an
        // index.
        ZxpFdeRegion& region = disk.regions[6 + slot];
        region.startSector = static_cast<std::int64_t>(start);
        region.totalSectors = total;
        region.reservedSectors = offset;
        // No front is taken from a logical drive's entry, so lastWrittenSector stays 0 after
        // loading.
        region.flags =
            static_cast<std::uint16_t>(((bits & 0x01) ? kRegionEncrypted : 0) | ((bits & 0x04) ? kRegionBootable : 0) |
                                       ((bits & 0x08) ? kRegionOperation : 0) | kRegionLogical);
        ++disk.regionCount;
    }
}

// Answers -1 for a sector that must stay as it is on the medium and 0 for one that conversion may
// touch. An answer of 0 does not say that the sector is encrypted.
int IsSectorExcluded(const ZxpFdeDisk& disk, std::int64_t sector)
{
    if (!hasConversionState(disk))
        return -1;
    // With the record in sector 2048, sectors 0 to 2048 are excluded and 2049 is the first that
    // can be converted. The fixed-disk rules below do not apply to these media.
    if (disk.removableMediaDisk != 0)
        // The record sector and the partition table (and gap) in front of it are never converted.
        return sector <= static_cast<std::int64_t>(disk.recordSector) ? -1 : 0;
    if (sector < static_cast<std::int64_t>(disk.firstUsableSector))
        return -1;
    if (touchesSkipChunk(disk, sector, 1))
        return -1;
    if (gptLayout(disk))
        return 0;
    const std::uint32_t logical = logicalCount(disk);
    for (std::uint32_t i = 0; i < logical && 6 + i < kRegionCount; ++i) {
        const ZxpFdeRegion& region = disk.regions[6 + i];
        if (region.startSector == 0)
            break;
        // Taking the offset off again gives the sector that the entry's relative start names:
        // 1502048 less 2048 is 1500000. Only that one sector is excluded, not the gap up to the
        // drive.
        if (sector == saturatingAdd(region.startSector, -std::int64_t{region.reservedSectors}))
            return -1;
    }
    return 0;
}

// Answers 1 for ciphertext, 0 for plaintext and -1 for an excluded sector. Callers must keep 0 and
// -1 apart, because force applies to 0 only.
int IsSectorEncrypted(const ZxpFdeDisk& disk, std::int64_t sector, int regionIndex)
{
    if (IsSectorExcluded(disk, sector) != 0)
        return -1;
    if (regionIndex >= 0 && regionIndex < static_cast<int>(kRegionCount))
        return regionRule(disk.regions[regionIndex], sector);
    const std::uint32_t mode = StatusMode(disk);
    switch (mode) {
    case kModeMbrWholeDisk:
    case kModeRemovableWhole:
    case kModeGptWholeDisk:
        // The front is the first sector not yet converted: at 5000, sector 4999 is ciphertext and
        // 5000 is plaintext.
        return sector < disk.regions[0].lastWrittenSector.load(std::memory_order_acquire) ? 1 : 0;
    case kModeMbrPartitions:
    case kModeGptPartitions:
    case kModeGptWholeByPartitions: {
        const auto [from, to] = partitionRegionRange(disk);
        for (int i = from; i < to; ++i) {
            const ZxpFdeRegion& region = disk.regions[i];
            // The container is passed over because it spans the logical drives and has a lower
            // index, so it would answer in their place.
            if ((region.flags & kRegionContainer) == 0 && regionHolds(region, sector))
                return regionRule(region, sector);
        }
        // A sector outside all partitions, such as a gap between two, is plaintext in these modes.
        return 0;
    }
    default:
        return 0;
    }
}

// Gives the index of the holding region or -1 and does not look at exclusions, so a caller has to
// check those itself.
int FindRegion(const ZxpFdeDisk& disk, std::int64_t sector)
{
    const std::uint32_t mode = StatusMode(disk);
    if (mode == kModeMbrWholeDisk || mode == kModeRemovableWhole)
        return regionHolds(disk.regions[0], sector) ? 0 : -1;
    if (isRegionMode(mode)) {
        const auto [from, to] = partitionRegionRange(disk);
        for (int i = from; i < to; ++i) {
            const ZxpFdeRegion& region = disk.regions[i];
            if ((region.flags & kRegionContainer) == 0 && regionHolds(region, sector))
                return i;
        }
    }
    return -1;
}

// Answers 2 when the front has passed the whole range, 1 when it has reached the range's first
// sector, else 0. At front 5000, 1000 sectors from 4000 give 2 and from 4500 give 1. Unlike
// FindRegion it ignores mode and flags: the first region in the table that holds the start
// decides, the disk entry and containers included.
int RegionRangeState(const ZxpFdeDisk& disk, std::int64_t sector, std::int64_t count)
{
    for (const ZxpFdeRegion& region : disk.regions) {
        if (!regionHolds(region, sector))
            continue;
        const std::int64_t front = region.lastWrittenSector.load(std::memory_order_acquire);
        if (front >= saturatingAdd(sector, count))
            return 2;
        return front >= sector ? 1 : 0;
    }
    return 0;
}

bool EncryptedWithoutKey(const ZxpFdeDisk& disk)
{
    return !keyActive(disk) && hasConversionState(disk);
}

bool WriteNeedsMissingKey(const ZxpFdeDisk& disk, std::uint64_t byteOffset, std::uint32_t count)
{
    if (!EncryptedWithoutKey(disk))
        return false;
    // This comes before the walk over the sectors, which goes by the fronts and could call part of
    // an unsettled chunk plaintext.
    if (touchesChunkInFlight(disk, byteOffset, std::uint64_t{count} * kUnit))
        return true;
    const std::int64_t first = static_cast<std::int64_t>(byteOffset / kUnit);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (IsSectorEncrypted(disk, first + i, -1) == 1)
            return true;
    }
    return false;
}

NTSTATUS EncryptForWrite(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                         std::uint64_t byteOffset, bool force)
{
    return transform(disk, disk::kXtsEncrypt, dst, src, count, byteOffset, force);
}

NTSTATUS DecryptAfterRead(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                          std::uint64_t byteOffset, bool force)
{
    return transform(disk, disk::kXtsDecrypt, dst, src, count, byteOffset, force);
}

// The plain form of the write path: each sector is decided alone in the caller's thread, with no
// force and no worker pool. A removable medium's record sector is copied with its boot marks as
// they are.
NTSTATUS EncryptSectors(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                        std::uint64_t byteOffset)
{
    const bool active = keyActive(disk);
    const std::int64_t first = static_cast<std::int64_t>(byteOffset / kUnit);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = std::size_t{i} * kUnit;
        if (active && IsSectorEncrypted(disk, first + i, -1) == 1) {
            const NTSTATUS status = transformUnit(disk, disk::kXtsEncrypt, first + i, src + at, dst + at);
            if (!NT_SUCCESS(status))
                return status;
        } else {
            copyUnits(dst + at, src + at, 1);
        }
    }
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
