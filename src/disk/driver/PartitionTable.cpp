/*
 * Reads a disk's MBR, extended chain and GPT and turns them into a partition mask or a 512-byte
 * status block, and can put a saved MBR back in sector 0. The mask and the MBR status block take
 * the same path: the four primary entries first, noting where an extended partition starts, then
 * the chain of logical drives through walkEbrChain. The GPT path has two steps: ReadGptLayout
 * fills a layout from the disk, and BuildGptStatusBlock makes the block from it without disk
 * access. GetPartitionMask keeps its result in the disk object.
 */
#include "disk/driver/PartitionTable.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "disk/driver/Discovery.h"
#include "disk/driver/ImageLayout.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::size_t kTable = 446;
constexpr std::int32_t kEbrReadRetries = 3;

// Four 16-byte entries follow each other from byte 446. Within an entry the code uses the boot
// flag at 0, the type at 4, the start sector at 8 and the sector count at 12.
const std::uint8_t* entryOf(const std::uint8_t* sector, int i)
{
    return sector + kTable + 16 * i;
}

// Reads one sector into a zeroed buffer: a failed read leaves zeros, never the previous sector.
bool readOne(ZxpFdeDisk& disk, std::uint64_t sector, std::vector<std::uint8_t>& buffer, std::int32_t retries)
{
    std::fill(buffer.begin(), buffer.end(), 0);
    return NT_SUCCESS(ReadSectors(disk, sector, 1, buffer.data(), 0, retries));
}

// Walks the extended chain from its first record at `extendedStart`, calling `visit(offset, ebr)`
// for each record read until it answers false, the chain ends, loops or grows too long.
template <typename Visit>
void walkEbrChain(ZxpFdeDisk& disk, std::uint64_t extendedStart, std::int32_t retries, Visit visit)
{
    // At least 512 bytes, so that the entries, which end at byte 510, lie inside the buffer
    // whatever sector size the disk gives.
    std::vector<std::uint8_t> ebr(std::max<std::uint32_t>(disk.sectorSize, 512));
    std::set<std::uint32_t> seen;
    std::uint32_t offset = 0;
    // Inserting the offset fails when it was visited before, which ends a looping chain. Offset 0
    // is the first record itself.
    for (std::uint32_t n = 0; n < kMaxEbrRecords && seen.insert(offset).second; ++n) {
        // Offsets count from the start of the extended partition, not from the previous record:
        // with a start of 2048, offset 4096 reads sector 6144.
        if (!readOne(disk, extendedStart + offset, ebr, retries) || !visit(offset, ebr.data()))
            return;
        offset = NextEbrOffset(ebr.data());
        if (offset == 0)
            return;
    }
}

} // namespace

bool IsVolumeBootRecord(const std::uint8_t* s)
{
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 54, "FAT12   ", 8) == 0 ||
           std::memcmp(s + 54, "FAT16   ", 8) == 0 || std::memcmp(s + 82, "FAT32   ", 8) == 0 ||
           std::memcmp(s + 3, "EXFAT   ", 8) == 0;
}

namespace {

bool IsWellFormedEntry(const ZxpFdeDisk& disk, const std::uint8_t* entry)
{
    const std::uint8_t boot = entry[0];
    const std::uint64_t start = zxp::loadLe32(entry + 8);
    const std::uint64_t size = zxp::loadLe32(entry + 12);
    // The sum is made in 64 bits: a start of 0xFFFFFFFF with size 2 gives 0x100000001 and is
    // refused, where 32 bits would wrap to 1. An entry that ends exactly at the disk's last sector
    // passes.
    return entry[4] != 0 && (boot == 0 || boot == 0x80) && start + size <= disk.totalSectors && start != 0 && size != 0;
}

} // namespace

bool IsUsablePrimaryEntry(const ZxpFdeDisk& disk, const std::uint8_t* entry)
{
    return IsWellFormedEntry(disk, entry) && IsHandledPartitionType(entry[4]);
}

bool IsBareVolumeSector(const ZxpFdeDisk& disk, const std::uint8_t* sector0)
{
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = entryOf(sector0, i);
        // The protective type counts by itself, since its size field may reach past the disk and
        // would then fail the well-formed test.
        if (entry[4] == 0xEE || IsWellFormedEntry(disk, entry))
            return false;
    }
    return IsVolumeBootRecord(sector0);
}

int FindFirstUsablePrimary(const ZxpFdeDisk& disk, const std::uint8_t* sector0, std::uint64_t* start)
{
    for (int i = 0; i < 4; ++i) {
        if (IsUsablePrimaryEntry(disk, entryOf(sector0, i))) {
            // The start is optional, and is left untouched when no entry is usable.
            if (start != nullptr)
                *start = zxp::loadLe32(entryOf(sector0, i) + 8);
            return i;
        }
    }
    return -1;
}

std::uint32_t GetPartitionMask(ZxpFdeDisk& disk)
{
    // Zero doubles as "not computed yet", so a disk without partitions is read again on each call.
    if (disk.partitionMask != 0)
        return disk.partitionMask;
    std::vector<std::uint8_t> sector0(std::max<std::uint32_t>(disk.sectorSize, 512));
    // A failed read of sector 0 is not cached, so a later call tries again.
    if (!readOne(disk, 0, sector0, 0))
        return 0;
    std::uint32_t mask = 0;
    std::uint64_t extendedStart = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = entryOf(sector0.data(), i);
        // The container gets no bit of its own. If several entries are extended, the last one's
        // chain is followed.
        if (IsExtendedPartitionType(entry[4]))
            extendedStart = zxp::loadLe32(entry + 8);
        else if (entry[4] != 0 && zxp::loadLe32(entry + 12) != 0)
            mask |= 1u << i;
    }
    if (extendedStart != 0) {
        std::uint32_t logical = 0;
        walkEbrChain(disk, extendedStart, 0, [&](std::uint32_t, const std::uint8_t* ebr) {
            const std::uint8_t* first = entryOf(ebr, 0);
            // Only used entries advance the count, so an empty record takes no bit. A primary in
            // slot 0 and two logical drives give bits 0, 4 and 5, a mask of 0x31.
            if (first[4] != 0 && zxp::loadLe32(first + 12) != 0)
                mask |= 1u << (4 + logical++);
            return logical < 10;
        });
    }
    disk.partitionMask = mask;
    return mask;
}

NTSTATUS BuildMbrStatusBlock(ZxpFdeDisk& disk, std::uint8_t* out)
{
    std::uint8_t block[512] = {};
    std::memcpy(block, "ZXSB", 4);
    zxp::storeLe16(block + 4, 512);
    block[6] = 1;
    block[7] = 1;
    std::vector<std::uint8_t> sector0(std::max<std::uint32_t>(disk.sectorSize, 512));
    if (!readOne(disk, 0, sector0, 0))
        return STATUS_UNSUCCESSFUL;

    const auto entryAt = [&](int index) { return block + statblk::kMbrEntries + index * statblk::kMbrEntrySize; };
    const std::uint8_t* first = entryOf(sector0.data(), 0);
    // Entry 0 pairs the first primary entry's start with the sector count of the whole disk;
    // entries 1 to 4 follow the four primary slots.
    zxp::storeLe64(entryAt(0), zxp::loadLe32(first + 8));
    zxp::storeLe64(entryAt(0) + 8, disk.totalSectors);
    if (first[0] == 0x80)
        entryAt(0)[34] |= kRegionBootable;

    std::uint64_t extendedStart = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = entryOf(sector0.data(), i);
        std::uint8_t* e = entryAt(i + 1);
        const std::uint8_t type = entry[4];
        const std::uint32_t start = zxp::loadLe32(entry + 8);
        const std::uint32_t size = zxp::loadLe32(entry + 12);
        // The tables cannot tell whether a partition is encrypted, so that flag comes from the
        // driver's own regions, where primary i is region i + 1.
        const std::uint8_t encrypted = disk.regions[i + 1].flags & kRegionEncrypted;
        if (type == 0) {
            e[34] = static_cast<std::uint8_t>((entry[0] == 0x80 ? kRegionBootable : 0) | encrypted);
        } else if ((IsExtendedPartitionType(type) || IsHandledPartitionType(type)) && size != 0) {
            zxp::storeLe64(e, start);
            zxp::storeLe64(e + 8, size);
            e[34] = static_cast<std::uint8_t>((entry[0] == 0x80 ? kRegionBootable : 0) | encrypted);
            if (IsExtendedPartitionType(type)) {
                e[34] |= kRegionContainer;
                extendedStart = start;
            }
        } else {
            // Types the driver does not handle, and entries of size zero, keep nothing but the
            // unsupported flag; even the encrypted flag is dropped.
            std::memset(e, 0, statblk::kMbrEntrySize);
            e[34] = kRegionUnsupported;
        }
    }

    std::uint16_t logical = 0;
    if (extendedStart != 0) {
        walkEbrChain(disk, extendedStart, kEbrReadRetries, [&](std::uint32_t offset, const std::uint8_t* ebr) {
            const std::uint8_t* entry = entryOf(ebr, 0);
            const std::uint32_t size = zxp::loadLe32(entry + 12);
            if ((entry[4] == 5 || IsHandledPartitionType(entry[4])) && size != 0) {
                std::uint8_t* l = block + statblk::kMbrLogicalEntries + logical * statblk::kMbrLogicalEntrySize;
                zxp::storeLe32(l, offset);
                zxp::storeLe32(l + 4, size);
                zxp::storeLe16(l + 8, static_cast<std::uint16_t>(zxp::loadLe32(entry + 8)));
                // Logical drive n takes its flag from region 6 + n. The index counts stored
                // entries, so a skipped record leaves no gap.
                l[10] = disk.regions[6 + logical].flags & kRegionEncrypted;
                ++logical;
            }
            return logical < statblk::kMbrMaxLogical;
        });
    }
    zxp::storeLe16(block + statblk::kMbrLogicalCount, logical);
    // The checksum comes after the last change to the block, the logical count included. The
    // caller's buffer is written only after that, so a failed read leaves it as it was.
    disk::ZxpBlockCrc32(block);
    std::memcpy(out, block, sizeof(block));
    return STATUS_SUCCESS;
}

NTSTATUS ReadGptLayout(ZxpFdeDisk& disk, GptLayout& layout)
{
    NTSTATUS failed = STATUS_SUCCESS;
    if (disk::ReadGptTable(SectorSourceOf(disk, failed), layout))
        return STATUS_SUCCESS;
    // A read that failed answers its own status; a table not to be trusted, STATUS_UNSUCCESSFUL.
    return NT_SUCCESS(failed) ? STATUS_UNSUCCESSFUL : failed;
}

NTSTATUS BuildGptStatusBlock(const GptLayout& layout, std::uint32_t layoutType, std::uint32_t partitionMask,
                             const std::uint8_t* copy, std::uint8_t* out)
{
    constexpr std::uint8_t kEncrypted = 0x01;
    constexpr std::uint8_t kOp = 0x02;
    constexpr std::uint8_t kUnsupported = 0x10;
    if (layoutType != kModeGptWholeDisk && layoutType != kModeGptPartitions && layoutType != kModeGptWholeByPartitions)
        return STATUS_INVALID_PARAMETER;
    std::uint8_t block[512] = {};
    // With a copy, ids, ranges and the encrypted flags stay as they are. Entries pair with
    // partitions by index alone, so the copy must list them in the layout's order. The work is
    // done in a local block, so both pointers may name the same buffer.
    if (copy != nullptr) {
        std::memcpy(block, copy, sizeof(block));
    } else {
        std::memcpy(block, "ZXGS", 4);
        zxp::storeLe16(block + 4, 512);
        block[6] = 1;
        block[7] = 0;
    }
    zxp::storeLe32(block + statblk::kGptMode, layoutType);
    const auto entryAt = [&](std::size_t i) { return block + statblk::kGptEntries + i * statblk::kGptEntrySize; };

    if (layoutType == kModeGptWholeDisk) {
        std::uint8_t* e = entryAt(0);
        if (copy == nullptr) {
            std::memcpy(e, layout.diskId.data(), 16);
            zxp::storeLe64(e + 16, layout.firstUsable);
            // The last usable sector is inclusive, hence the 1: sectors 34 to 2047 make 2014.
            zxp::storeLe64(e + 24, layout.lastUsable - layout.firstUsable + 1);
        }
        e[40] |= kOp;
    } else {
        const std::size_t count = std::min(layout.partitions.size(), statblk::kGptEntryCount);
        // Runs over the whole entry area, not just the partitions present, to clear an Op flag the
        // copy may still carry in a slot without a partition.
        for (std::size_t i = 0; i < statblk::kGptEntryCount; ++i) {
            std::uint8_t* e = entryAt(i);
            if (i >= count) {
                e[40] = static_cast<std::uint8_t>(e[40] & ~kOp);
                continue;
            }
            const GptPartition& partition = layout.partitions[i];
            if (copy == nullptr) {
                std::memcpy(e, partition.id.data(), 16);
                zxp::storeLe64(e + 16, partition.firstSector);
                zxp::storeLe64(e + 24, partition.sectors);
            }
            // A mask of 0x5 chooses entries 0 and 2. An entry already encrypted loses Op even when
            // chosen.
            const bool chosen = layoutType == kModeGptWholeByPartitions || (partitionMask & (1u << i)) != 0;
            if (!chosen || (e[40] & kEncrypted) != 0)
                e[40] = static_cast<std::uint8_t>(e[40] & ~kOp);
            else if (partition.type != kGptBasicDataType)
                e[40] = static_cast<std::uint8_t>((e[40] | kUnsupported) & ~kOp);
            else
                e[40] |= kOp;
        }
    }
    disk::ZxpBlockCrc32(block);
    std::memcpy(out, block, sizeof(block));
    return STATUS_SUCCESS;
}

NTSTATUS RestoreOriginalMbr(ZxpFdeDisk& disk)
{
    std::int64_t saved = -1;
    // Disks with the fixed layout keep the saved MBR in sector 7; otherwise it is looked up as a
    // file in the header area, and any failure there leaves -1.
    if (disk.fixedSectorLayout != 0) {
        saved = 7;
    } else if (disk.fsHeader.size() == disk::kZxpfsHeaderSize) {
        disk::ZxpfsVolume volume{};
        if (disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors) == disk::ZxpfsStatus::Ok) {
            const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true);
            if (at.status == disk::ZxpfsStatus::Ok)
                saved = static_cast<std::int64_t>(at.sector);
        }
    }
    // Without a saved MBR there is nothing to restore: reporting success would leave the loader
    // in place while the caller believes the original is back.
    if (saved <= 0)
        return kStatusNoSavedMbr;
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(disk.sectorSize, 512));
    NTSTATUS status = ReadSectors(disk, static_cast<std::uint64_t>(saved), 1, sector.data(), 0, 0);
    // Written only after a good read, since sector 0 is replaced whole, its partition entries
    // included.
    if (NT_SUCCESS(status))
        status = WriteSectors(disk, 0, 1, sector.data(), 0);
    return status;
}

} // namespace zxp::fde
