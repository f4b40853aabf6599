/*
 * Builds the table of disks and partitions from raw blocks and later appends entries to a disk's
 * boot log. BuildDiskDatabase takes one whole-disk device at a time: partition table first, then
 * the loader mark in sector 0, the loader header it points to, the file system behind that, and
 * last the status block, whose entries set flags on the partitions already recorded. A failure
 * along this chain ends the work for that disk alone and keeps what was found before it.
 * WriteBootLogEntry relies on the file locations the build left in the DiskRecord, so it has to
 * come after it.
 */
#include "disk/preboot/core/DiskDatabase.h"

#include "disk/preboot/core/Format.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/StatusBlock.h"

namespace zxp::boot {

namespace {

constexpr std::size_t kSector = 512;
// Sizes the stack buffers that take one whole block. BuildDiskDatabase skips devices with larger
// blocks, and that check is what keeps ReadBlocks from writing past them.
constexpr std::size_t kMaxBlock = 4096;
namespace mark = disk::loadermark;
namespace loaderheader = disk::loaderheader;
namespace bootlog = disk::bootlog;

// Indexed by PrebootFileId, so the order here has to follow the enum.
constexpr const char* kFileNames[] = {"users", "sdatblk", "secblk", "statblk", bootlog::kName, disk::keybd::kName};

// Bytes at a byte offset of a disk: through disk I/O when the handle has it, else whole blocks
// through a bounce buffer.
Status readBytes(Firmware& firmware, const DiskRecord& disk, std::uint64_t offset, std::size_t length, void* out)
{
    // Falls back to blocks on kUnsupported alone; another error from disk I/O goes straight to the
    // caller without a second attempt.
    const Status direct = firmware.ReadDisk(disk.device, offset, length, out);
    if (direct != kUnsupported)
        return direct;
    std::uint8_t block[kMaxBlock];
    auto* bytes = static_cast<std::uint8_t*>(out);
    // Each round copies the part of one block that is wanted. With 4096-byte blocks, offset 6144
    // and length 512 give lba 1, within 2048 and take 512, so one round is enough. After an error
    // in a later round, out is already partly filled.
    while (length != 0) {
        const std::uint64_t lba = offset / disk.blockSize;
        const std::size_t within = static_cast<std::size_t>(offset % disk.blockSize);
        const std::size_t take = disk.blockSize - within < length ? disk.blockSize - within : length;
        if (Status s = firmware.ReadBlocks(disk.device, lba, disk.blockSize, block); IsError(s))
            return s;
        disk::copyBytes(bytes, block + within, take);
        bytes += take;
        offset += take;
        length -= take;
    }
    return kSuccess;
}

// 512-byte sectors of the driver's own files (the driver converts only 512-byte media).
Status writeSector(Firmware& firmware, const DiskRecord& disk, std::uint64_t sector, const std::uint8_t* data)
{
    // With 512-byte blocks a sector number is also the block number, so it can be passed on
    // unchanged. On larger blocks it would address a different place on the disk.
    if (disk.blockSize != kSector)
        return kUnsupported;
    return firmware.WriteBlocks(disk.device, sector, kSector, data);
}

bool allZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Hands out the next zeroed record, or null once the table is full. A disk's partitions are found
// as firstPartition plus an index, so all of them must be added before the next disk is started.
// The disk must be an element of db->disks, because its index comes from pointer subtraction.
PartitionRecord* addPartition(DiskDatabase* db, DiskRecord& disk)
{
    if (db->partitionCount >= kMaxPartitions)
        return nullptr;
    PartitionRecord* p = &db->partitions[db->partitionCount++];
    *p = PartitionRecord{};
    p->disk = static_cast<std::uint8_t>(&disk - db->disks);
    ++disk.partitionCount;
    return p;
}

void readGptPartitions(Firmware& firmware, DiskDatabase* db, DiskRecord& disk, const std::uint8_t* header)
{
    const std::uint64_t entriesLba = zxp::loadLe64(header + 72);
    const std::uint32_t count = zxp::loadLe32(header + 80);
    // The entry size may be larger than the 128 bytes used here, so it serves as the stride
    // between entries. The product with count is formed in 64 bits and cannot wrap below the
    // limit; 128 entries of 128 bytes make 16384 bytes, well inside it.
    const std::uint32_t size = zxp::loadLe32(header + 84);
    // An entry array the header cannot honestly describe gives no partitions at all.
    if (size < 128 || size % 8 != 0 || count == 0 || std::uint64_t{count} * size > kGptEntryArrayLimit ||
        entriesLba > disk.lastBlock)
        return;
    std::uint8_t entry[128];
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = entriesLba * disk.blockSize + std::uint64_t{i} * size;
        // A read error ends the list but keeps the partitions recorded so far.
        if (IsError(readBytes(firmware, disk, offset, sizeof entry, entry)))
            return;
        // An all-zero type GUID marks an unused entry. Unused slots may lie between used ones, so
        // the scan goes on.
        if (allZero(entry, 16))
            continue;
        const std::uint64_t first = zxp::loadLe64(entry + 32);
        const std::uint64_t last = zxp::loadLe64(entry + 40);
        if (first > last || last > disk.lastBlock)
            continue;
        PartitionRecord* p = addPartition(db, disk);
        if (p == nullptr)
            return;
        disk::copyBytes(p->type, entry, 16);
        disk::copyBytes(p->id, entry + 16, 16);
        p->firstLba = first;
        p->endLba = last;
        // The position in the array, counting skipped entries, and not the position among the
        // recorded partitions.
        p->gptIndex = i;
    }
}

void readMbrPartitions(DiskDatabase* db, DiskRecord& disk, const std::uint8_t* sector0)
{
    // Counts the non-empty entries, extended ones included, while mbrNumber is the slot. With slot
    // 1 empty, slot 2 extended and slot 3 a data partition, the data partition gets number 2 in
    // its id and mbrNumber 3.
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* e = sector0 + 446 + 16 * i;
        const std::uint8_t type = e[4];
        const std::uint32_t first = zxp::loadLe32(e + 8);
        const std::uint32_t count = zxp::loadLe32(e + 12);
        if (count == 0 || type == 0xEE || type == 0)
            continue;
        ++number;
        // Extended containers use up a number but get no record, and the logical drives inside
        // them are not followed.
        if (type == 0x05 || type == 0x0F)
            continue;
        PartitionRecord* p = addPartition(db, disk);
        if (p == nullptr)
            return;
        zxp::storeLe32(p->id, number);
        p->firstLba = first;
        p->endLba = std::uint64_t{first} + count;
        p->mbrType = type;
        // The firmware's hard-drive node and the status block both number primaries by their
        // slot in the table.
        p->mbrNumber = i + 1;
    }
}

// An entry counts as ciphertext when its 64-bit value at 16 is non-zero or either flag is set, so
// a partition with an operation under way is included as well as an encrypted one.
bool mbrEntryCiphertext(const std::uint8_t* entry)
{
    const std::uint16_t flags = zxp::loadLe16(entry + 34);
    return zxp::loadLe64(entry + 16) != 0 || (flags & (disk::kRegionOperation | disk::kRegionEncrypted)) != 0;
}

bool gptEntryCiphertext(const std::uint8_t* entry)
{
    return zxp::loadLe64(entry + 32) != 0 ||
           (entry[40] & (disk::statblk::kGptBitOperation | disk::statblk::kGptBitEncrypted)) != 0;
}

// Needs the disk's partitions recorded and its status sector read. The block's first four bytes
// choose the layout; with neither signature no partition is flagged and statusMode stays 0.
void markFiltered(DiskDatabase* db, DiskRecord& disk)
{
    const std::uint8_t* block = disk.status;
    const std::size_t diskIndex = static_cast<std::size_t>(&disk - db->disks);
    PartitionRecord* parts = db->partitions + disk.firstPartition;
    if (__builtin_memcmp(block, "ZXGS", 4) == 0) {
        disk.statusMode = block[disk::statblk::kGptMode];
        if (disk.statusMode == disk::kModeGptWholeDisk) {
            // One entry spans the disk: every partition inside its extent is covered.
            const std::uint8_t* entry = block + disk::statblk::kGptEntries;
            const std::uint64_t start = zxp::loadLe64(entry + 16);
            const std::uint64_t total = zxp::loadLe64(entry + 24);
            if (!gptEntryCiphertext(entry))
                return;
            // Both ends must lie inside the extent. With start 2048 and total 1000, a GPT
            // partition whose inclusive last block is 3047 is covered, and one ending at 3048 is
            // not.
            for (std::uint32_t i = 0; i < disk.partitionCount; ++i)
                if (parts[i].firstLba >= start && parts[i].endLba < start + total) {
                    parts[i].flags |= kPartitionFiltered;
                    parts[i].statusKind = StatusEntryKind::WholeDisk;
                    parts[i].statusEntry = 0;
                }
            return;
        }
        for (std::size_t j = 0; j < disk::statblk::kGptEntryCount; ++j) {
            const std::uint8_t* entry = block + disk::statblk::kGptEntries + j * disk::statblk::kGptEntrySize;
            if (allZero(entry, 16) || !gptEntryCiphertext(entry))
                continue;
            auto* p = const_cast<PartitionRecord*>(FindPartition(*db, diskIndex, entry));
            // An MBR record's id is just a small number, not a GUID, so entries of this layout are
            // applied to GPT disks alone.
            if (p == nullptr || !disk.gpt)
                continue;
            p->flags |= kPartitionFiltered;
            p->statusKind = StatusEntryKind::Gpt;
            p->statusEntry = static_cast<std::uint8_t>(j);
        }
    } else if (__builtin_memcmp(block, "ZXSB", 4) == 0) {
        disk.statusMode = block[disk::statblk::kMbrMode];
        if (disk.gpt)
            return;
        for (std::uint32_t i = 0; i < disk.partitionCount; ++i) {
            const std::uint32_t n = parts[i].mbrNumber;
            if (n < 1 || n > 4)
                continue; // logical drives stay unfiltered
            // Entries are addressed by the slot number itself, so partition 1 uses entry 1 and
            // entry 0 is not consulted here.
            const std::uint8_t* entry = block + disk::statblk::kMbrEntries + n * disk::statblk::kMbrEntrySize;
            if (!mbrEntryCiphertext(entry))
                continue;
            parts[i].flags |= kPartitionFiltered;
            parts[i].statusKind = StatusEntryKind::Mbr;
            parts[i].statusEntry = static_cast<std::uint8_t>(n);
        }
    }
}

// Mounts the file system at disk.fsLba and fills disk.files with the files it finds; a file not
// found keeps lba 0. On false, fs and files may already be partly filled, and the caller clears
// them.
bool mountFs(Firmware& firmware, DiskRecord& disk, bool readOnly)
{
    std::uint8_t header[disk::kZxpfsHeaderSize];
    if (IsError(readBytes(firmware, disk, disk.fsLba * kSector, sizeof header, header)))
        return false;
    const std::uint64_t diskSectors = (disk.lastBlock + 1) * (disk.blockSize / kSector);
    if (disk.fsLba >= diskSectors)
        return false;
    const std::uint64_t room = diskSectors - disk.fsLba;
    // The mount takes a 32-bit sector count, so a larger remainder is clamped to the maximum
    // instead of being cut to its low bits.
    const std::uint32_t area = room > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(room);
    if (disk::ZxpfsMount(&disk.fs, header, disk.fsLba, area) != disk::ZxpfsStatus::Ok)
        return false;
    for (int f = 0; f < static_cast<int>(PrebootFileId::Count); ++f) {
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&disk.fs, kFileNames[f], -1, false, true);
        if (at.status == disk::ZxpfsStatus::Ok && at.sectorsAllocated != 0)
            disk.files[f] = PrebootFile{at.sector, at.sectorsAllocated};
    }
    PrebootFile& users = disk.files[static_cast<int>(PrebootFileId::Users)];
    if (users.sectors > 256)
        users.sectors = 256;

    const PrebootFile& log = disk.files[static_cast<int>(PrebootFileId::BootLog)];
    if (log.lba != 0) {
        std::uint8_t sector[kSector];
        // An unreadable log header fails the whole mount, not just the log.
        if (IsError(readBytes(firmware, disk, log.lba * kSector, kSector, sector)))
            return false;
        const bool marked = sector[bootlog::kMark] == bootlog::kMarkValue &&
                            zxp::loadLe32(sector + bootlog::kSignatureOffset) == bootlog::kSignature;
        // Without both marks the header is started afresh with slot 1 as the next one, so new
        // entries overwrite old slots from there. The write's result is ignored: a disk that
        // refuses it still mounts.
        if (!marked && !readOnly) {
            zxp::storeLe32(sector + bootlog::kMark, bootlog::kMarkWord);
            zxp::storeLe32(sector + bootlog::kNextSlot, 1);
            zxp::storeLe32(sector + bootlog::kSignatureOffset, bootlog::kSignature);
            (void)writeSector(firmware, disk, log.lba, sector);
        } else if (marked && !readOnly && zxp::loadLe32(sector + bootlog::kMark) != bootlog::kMarkWord) {
            // Marked by its first byte alone: the entries stay, the word is completed.
            zxp::storeLe32(sector + bootlog::kMark, bootlog::kMarkWord);
            (void)writeSector(firmware, disk, log.lba, sector);
        }
    }
    return true;
}

} // namespace

const char* PrebootFileName(PrebootFileId id)
{
    const int i = static_cast<int>(id);
    return i >= 0 && i < static_cast<int>(PrebootFileId::Count) ? kFileNames[i] : "";
}

// Compares all 16 bytes and returns the first match within the one disk. The pointer leads into
// the database, so it goes stale when the database is rebuilt.
const PartitionRecord* FindPartition(const DiskDatabase& database, std::size_t disk, const std::uint8_t* id16)
{
    if (disk >= database.diskCount)
        return nullptr;
    const DiskRecord& d = database.disks[disk];
    for (std::uint32_t i = 0; i < d.partitionCount; ++i) {
        const PartitionRecord& p = database.partitions[d.firstPartition + i];
        if (__builtin_memcmp(p.id, id16, 16) == 0)
            return &p;
    }
    return nullptr;
}

Status BuildDiskDatabase(Firmware& firmware, DiskDatabase* db, bool readOnly)
{
    db->diskCount = 0;
    db->partitionCount = 0;
    const std::size_t devices = firmware.BlockDeviceCount();
    if (devices == 0)
        return kNotFound;
    for (std::size_t device = 0; device < devices && db->diskCount < kMaxDisks; ++device) {
        BlockDeviceInfo info{};
        if (IsError(firmware.GetBlockDeviceInfo(device, &info)) || !info.present || info.logicalPartition ||
            info.blockSize < kSector || info.blockSize > kMaxBlock || info.blockSize % kSector != 0)
            continue;
        // The slot is taken when diskCount is raised. A device given up before that leaves the
        // slot to be reset and used by the next one.
        DiskRecord& disk = db->disks[db->diskCount];
        disk = DiskRecord{};
        disk.device = device;
        disk.blockSize = info.blockSize;
        disk.lastBlock = info.lastBlock;
        disk.firstPartition = static_cast<std::uint32_t>(db->partitionCount);

        std::uint8_t block[kMaxBlock];
        // Block 1 is tried first, since it holds the GPT header; sector 0 of a GPT disk carries a
        // protective MBR and would otherwise be taken for a plain one. A device whose block 1
        // cannot be read is left out altogether.
        if (IsError(firmware.ReadBlocks(device, 1, info.blockSize, block)))
            continue;
        if (__builtin_memcmp(block, "EFI PART", 8) == 0) {
            disk.gpt = true;
            disk::copyBytes(disk.id, block + 56, 16);
            // Counted before markFiltered runs below, because FindPartition answers null for an
            // index that is not yet under diskCount.
            ++db->diskCount;
            readGptPartitions(firmware, db, disk, block);
        } else {
            if (IsError(firmware.ReadBlocks(device, 0, info.blockSize, block)))
                continue;
            ++db->diskCount;
            if (block[510] == 0x55 && block[511] == 0xAA) {
                disk::copyBytes(disk.id, block + 440, 4);
                readMbrPartitions(db, disk, block);
            }
        }

        std::uint8_t sector[kSector];
        // A disk without the loader's mark stays in the database with its partitions, just without
        // loader, files or filter flags.
        if (IsError(readBytes(firmware, disk, 0, kSector, sector)) ||
            __builtin_memcmp(sector + mark::kIdOffset, mark::kId, mark::kIdSize) != 0)
            continue;
        disk.loaderPresent = true;
        disk.loaderLba = zxp::loadLe64(sector + mark::kLoaderLba);
        // Loader and file system positions are in 512-byte sectors whatever the block size. A
        // lastBlock of 999 with 4096-byte blocks gives 1000 * 8 = 8000 sectors.
        const std::uint64_t diskSectors = (disk.lastBlock + 1) * (disk.blockSize / kSector);
        if (disk.loaderLba == 0 || disk.loaderLba >= diskSectors ||
            IsError(readBytes(firmware, disk, disk.loaderLba * kSector, kSector, sector))) {
            TraceF(firmware, "Failed to init mini fs! : %llx\n", static_cast<unsigned long long>(kVolumeCorrupted));
            continue;
        }
        const std::uint32_t flags = zxp::loadLe32(sector + loaderheader::kFlags);
        // Taken from the loader header before the mount, so both flags survive a file system that
        // fails to mount.
        if ((flags & kLoaderFlagSafeStart) != 0)
            disk.flags |= kDiskSafeStartPending;
        if ((flags & kLoaderFlagSystemDisk) != 0) {
            disk.flags |= kDiskSystem;
            disk.loaderFlags = flags;
        }
        // The header gives the offset in bytes from the loader's sector: 1024 places the file
        // system two sectors after it.
        disk.fsLba = disk.loaderLba + zxp::loadLe32(sector + loaderheader::kFsOffset) / kSector;
        if (!mountFs(firmware, disk, readOnly)) {
            // mountFs can fail after it has recorded files. Clearing them makes later users, such
            // as WriteBootLogEntry, see lba 0 and stop.
            disk.fs.mounted = false;
            for (PrebootFile& f : disk.files)
                f = PrebootFile{};
            TraceF(firmware, "Failed to init mini fs! : %llx\n", static_cast<unsigned long long>(kVolumeCorrupted));
            continue;
        }
        const PrebootFile& status = disk.files[static_cast<int>(PrebootFileId::StatusBlock)];
        const Status read =
            status.lba == 0 ? kNotFound : readBytes(firmware, disk, status.lba * kSector, kSector, disk.status);
        if (IsError(read)) {
            TraceF(firmware, "Failed to read status block from disk : %llx\n", static_cast<unsigned long long>(read));
        } else {
            disk.statusRead = true;
            markFiltered(db, disk);
        }
        // Set even when the status block could not be read. In that case statusRead is false and
        // no partition is flagged, so an absent kPartitionFiltered means something only together
        // with statusRead.
        disk.flags |= kDiskFsMounted;
    }
    return kSuccess;
}

// Wraps to 1 at the end of the file or at the fixed limit, whichever comes first. A file of 10
// sectors has 160 slots: 159 is kept, 160 becomes 1. A stored 0 also becomes 1, which protects the
// header slot.
std::uint32_t BootLogNextSlot(std::uint32_t stored, std::uint32_t fileSectors)
{
    const std::uint64_t slots = std::uint64_t{fileSectors} * bootlog::kSlotsPerSector;
    const std::uint64_t limit = slots < kBootLogSlotLimit ? slots : kBootLogSlotLimit;
    return stored < 1 || stored >= limit ? 1 : stored;
}

Status WriteBootLogEntry(Firmware& firmware, const DiskRecord& disk, std::uint8_t type, std::uint8_t subtype,
                         const void* data, std::size_t length)
{
    const PrebootFile& log = disk.files[static_cast<int>(PrebootFileId::BootLog)];
    if (log.lba == 0 || log.sectors == 0)
        return kNotFound;
    std::uint8_t header[kSector];
    if (Status s = readBytes(firmware, disk, log.lba * kSector, kSector, header); IsError(s))
        return s;
    const std::uint32_t slot = BootLogNextSlot(zxp::loadLe32(header + bootlog::kNextSlot), log.sectors);
    // With 16 slots to a sector, slot 37 lies in the log's sector 2 at byte 5 * 32 = 160. The
    // sector is read first so that its other entries survive the write.
    const std::uint64_t lba = log.lba + slot / bootlog::kSlotsPerSector;
    std::uint8_t sector[kSector];
    if (Status s = readBytes(firmware, disk, lba * kSector, kSector, sector); IsError(s))
        return s;
    std::uint8_t* entry = sector + (slot % bootlog::kSlotsPerSector) * bootlog::kSlotSize;
    disk::zeroBytes(entry, bootlog::kSlotSize);
    entry[0] = type;
    entry[3] = subtype;
    Time time{};
    // Without a clock the entry is still written, with its time bytes left zero.
    if (!IsError(firmware.GetTime(&time))) {
        zxp::storeLe16(entry + 4, static_cast<std::uint16_t>(time.year >= 2000 ? time.year - 2000 : 0));
        entry[6] = time.month;
        entry[7] = time.day;
        entry[8] = time.hour;
        entry[9] = time.minute;
        entry[10] = time.second;
    }
    // The slot has 32 bytes and data begins at 12, so 20 fit; the rest is dropped without an
    // error.
    if (data != nullptr)
        disk::copyBytes(entry + 12, data, length < 20 ? length : 20);
    // The entry goes out before the slot number moves on. If a later step fails, the header still
    // names this slot and the next entry overwrites it.
    if (Status s = writeSector(firmware, disk, lba, sector); IsError(s))
        return s;
    // Slots 1 to 15 share the header's sector, so the copy read at the start may lack the entry
    // just written. Writing that copy back would erase it.
    if (Status s = readBytes(firmware, disk, log.lba * kSector, kSector, header); IsError(s))
        return s;
    const std::uint32_t next = BootLogNextSlot(slot + 1, log.sectors);
    zxp::storeLe32(header + bootlog::kNextSlot, next);
    return writeSector(firmware, disk, log.lba, header);
}

} // namespace zxp::boot
