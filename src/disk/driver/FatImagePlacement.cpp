/*
 * Places and removes one hidden, contiguous file in the root directory of a FAT volume by reading
 * and writing its sectors directly, without a mounted file system. Each operation has readVolume
 * check the boot sector and load one allocation table, changes that table in memory and writes it
 * back over every copy. Directory entries are changed in place, in an order that never leaves an
 * entry over free clusters. UseFatImageLoaderVolume sets this up: it claims a block device, checks
 * that the volume can be read, makes the placement current and registers the volume.
 */
#include "disk/driver/FatImagePlacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/kernel/Io.h"
#include "disk/driver/ContiguousFile.h"
#include "disk/driver/Disk.h"
#include "disk/driver/DriverLog.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kSector = 512;
// Equals 32768 sectors; it bounds the memory a boot sector can make readVolume allocate.
constexpr std::size_t kTableLimit = 16u << 20; // bytes of one allocation table we read
constexpr std::uint8_t kAttributeHidden = 0x02;
constexpr std::uint8_t kAttributeSystem = 0x04;
constexpr std::uint8_t kAttributeLongName = 0x0F;
constexpr std::uint8_t kEntryDeleted = 0xE5;
// The loader file begins on a 1024-sector boundary of the data area, as on a mounted volume.
constexpr std::uint32_t kRunAlignmentSectors = 1024;

// The volume as its boot sector describes it, checked against itself and the disk.
struct Volume
{
    int bits = 0; // 12, 16 or 32
    std::uint32_t clusterSectors = 0;
    std::uint32_t fatStart = 0; // sectors from the partition start
    std::uint32_t fatSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t rootStart = 0; // FAT12/16: the fixed root directory
    std::uint32_t rootSectors = 0;
    std::uint32_t rootCluster = 0; // FAT32
    std::uint32_t fsInfo = 0;
    std::uint64_t dataStart = 0;
    std::uint32_t clusters = 0; // data clusters: numbers 2 .. clusters + 1
    std::vector<std::uint8_t> table;

    // Returns the raw table entry: 0 for a free cluster, otherwise the next cluster or a marker
    // that isData rejects. There is no bounds check here; callers pass numbers up to `clusters` +
    // 1, which readVolume has checked the table to cover.
    std::uint32_t next(std::uint32_t cluster) const
    {
        const std::uint8_t* t = table.data();
        switch (bits) {
        case 12: {
            // Entries take one and a half bytes, so neighbours share one. Cluster 4 is the low 12
            // bits at offset 6, cluster 5 the high 12 bits at offset 7.
            const std::uint16_t v = zxp::loadLe16(t + cluster + cluster / 2);
            return (cluster & 1) != 0 ? v >> 4 : v & 0xFFF;
        }
        case 16:
            return zxp::loadLe16(t + std::size_t{cluster} * 2);
        default:
            // The top four bits of a FAT32 entry are reserved and not part of the number.
            return zxp::loadLe32(t + std::size_t{cluster} * 4) & 0x0FFFFFFF;
        }
    }
    void set(std::uint32_t cluster, std::uint32_t value)
    {
        std::uint8_t* t = table.data();
        switch (bits) {
        case 12: {
            std::uint8_t* at = t + cluster + cluster / 2;
            const std::uint16_t old = zxp::loadLe16(at);
            // Keeps the four bits that belong to the neighbouring entry: writing 0x123 to odd
            // cluster 5 stores 0x1230 plus the old low nibble, which is the end of cluster 4's
            // entry.
            zxp::storeLe16(at, static_cast<std::uint16_t>((cluster & 1) != 0 ? (old & 0x000F) | (value << 4)
                                                                             : (old & 0xF000) | (value & 0xFFF)));
            break;
        }
        case 16:
            zxp::storeLe16(t + std::size_t{cluster} * 2, static_cast<std::uint16_t>(value));
            break;
        default: {
            std::uint8_t* at = t + std::size_t{cluster} * 4;
            // The reserved top four bits are kept as they were found.
            zxp::storeLe32(at, (zxp::loadLe32(at) & 0xF0000000) | (value & 0x0FFFFFFF));
        }
        }
    }
    std::uint32_t endOfChain() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    // Entries 0 and 1 are not clusters. Subtracting after the first test avoids wrapping, and
    // end-of-chain and bad-cluster markers fail the second.
    bool isData(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusters; }
    std::uint64_t clusterSector(std::uint32_t cluster) const
    {
        // Partition-relative. With `dataStart` 100 and 4 sectors per cluster, cluster 5 begins at
        // 112. Numbers below 2 would wrap, so check with isData first.
        return dataStart + std::uint64_t{cluster - 2} * clusterSectors;
    }
};

// Fills `v` from the boot sector at `start` and returns STATUS_NOT_SUPPORTED for a layout this
// code does not handle. After a failure `v` may be partly filled and must not be used.
NTSTATUS readVolume(ZxpFdeDisk& disk, std::uint64_t start, Volume& v)
{
    // The second test also keeps `disk.totalSectors - start` below from wrapping.
    if (disk.sectorSize != kSector || start >= disk.totalSectors)
        return STATUS_NOT_SUPPORTED;
    std::uint8_t boot[kSector];
    NTSTATUS status = ReadSectors(disk, start, 1, boot, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    const std::uint32_t bytesPerSector = zxp::loadLe16(boot + 11);
    v.clusterSectors = boot[13];
    const std::uint32_t reserved = zxp::loadLe16(boot + 14);
    v.fatCount = boot[16];
    const std::uint32_t rootEntries = zxp::loadLe16(boot + 17);
    // The 16-bit count is used when it is not zero, otherwise the 32-bit one; the table size
    // follows the same rule.
    const std::uint64_t total = zxp::loadLe16(boot + 19) != 0 ? zxp::loadLe16(boot + 19) : zxp::loadLe32(boot + 32);
    v.fatSectors = zxp::loadLe16(boot + 22) != 0 ? zxp::loadLe16(boot + 22) : zxp::loadLe32(boot + 36);
    // The limits on table count and size also keep the 32-bit sums below from overflowing: at most
    // 4 tables of 32768 sectors plus 65535 reserved sectors.
    if (zxp::loadLe16(boot + 510) != 0xAA55 || bytesPerSector != kSector || v.clusterSectors == 0 ||
        (v.clusterSectors & (v.clusterSectors - 1)) != 0 || reserved == 0 || v.fatCount == 0 || v.fatCount > 4 ||
        v.fatSectors == 0 || v.fatSectors > kTableLimit / kSector || total > disk.totalSectors - start)
        return STATUS_NOT_SUPPORTED;
    v.fatStart = reserved;
    v.rootStart = reserved + v.fatCount * v.fatSectors;
    // Rounded up to whole sectors: 512 entries of 32 bytes make 32 sectors, and a volume without a
    // fixed root gets 0.
    v.rootSectors = (rootEntries * 32 + kSector - 1) / kSector;
    v.dataStart = std::uint64_t{v.rootStart} + v.rootSectors;
    // Leaves at least one data sector and keeps the next subtraction from wrapping; a total of
    // zero is refused here too.
    if (v.dataStart >= total)
        return STATUS_NOT_SUPPORTED;
    const std::uint64_t clusters = (total - v.dataStart) / v.clusterSectors;
    // A FAT32 volume says so in its boot sector (no fixed root, no 16-bit table size), as the
    // firmware and the system read it; small ones with fewer clusters than FAT32 usually has exist.
    // Below FAT32 the cluster count alone tells 12 from 16 bits.
    const bool fat32 = rootEntries == 0 && zxp::loadLe16(boot + 22) == 0;
    v.bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
    if (clusters > 0x0FFFFFF5 || (!fat32 && (rootEntries == 0 || clusters >= 65525)))
        return STATUS_NOT_SUPPORTED;
    v.clusters = static_cast<std::uint32_t>(clusters);
    // The added byte covers the half byte that the division drops for 12-bit entries: 2001
    // clusters give 2003 entries, 3004.5 bytes, so 3005 are needed. With this check next and set
    // stay inside the table for every data cluster.
    const std::uint64_t tableBytes = (std::uint64_t{v.clusters} + 2) * static_cast<unsigned>(v.bits) / 8 + 1;
    if (tableBytes > std::uint64_t{v.fatSectors} * kSector)
        return STATUS_NOT_SUPPORTED;
    if (v.bits == 32) {
        v.rootCluster = zxp::loadLe32(boot + 44);
        v.fsInfo = zxp::loadLe16(boot + 48);
        if (!v.isData(v.rootCluster))
            return STATUS_NOT_SUPPORTED;
    }
    v.table.resize(std::size_t{v.fatSectors} * kSector);
    // Only the first copy is read; writeTables later puts its contents over the others as well.
    return ReadSectors(disk, start + v.fatStart, v.fatSectors, v.table.data(), SL_OVERRIDE_VERIFY_VOLUME, 0);
}

// Every copy of the table, so the volume's own check finds them equal.
NTSTATUS writeTables(ZxpFdeDisk& disk, std::uint64_t start, const Volume& v)
{
    for (std::uint32_t copy = 0; copy < v.fatCount; ++copy) {
        const NTSTATUS status = WriteSectors(disk, start + v.fatStart + std::uint64_t{copy} * v.fatSectors,
                                             v.fatSectors, v.table.data(), SL_OVERRIDE_VERIFY_VOLUME);
        // Stops at the first failure, so earlier copies are already new while later ones still
        // hold the old table.
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// The root directory's sectors, partition-relative, in order; a FAT32 chain is followed at most as
// many clusters as the volume has, so a looped chain ends.
std::vector<std::uint64_t> rootSectors(const Volume& v)
{
    std::vector<std::uint64_t> out;
    if (v.bits != 32) {
        for (std::uint32_t s = 0; s < v.rootSectors; ++s)
            out.push_back(v.rootStart + s);
        return out;
    }
    // A chain ends at the first entry that is not a data cluster, whether end marker, free or bad.
    std::uint32_t cluster = v.rootCluster;
    for (std::uint32_t steps = 0; v.isData(cluster) && steps < v.clusters; ++steps) {
        for (std::uint32_t s = 0; s < v.clusterSectors; ++s)
            out.push_back(v.clusterSector(cluster) + s);
        cluster = v.next(cluster);
    }
    return out;
}

// A directory entry's place on the volume; sector and offset mean something only when `found` is
// set.
struct EntrySpot
{
    std::uint64_t sector = 0; // partition-relative
    std::uint32_t offset = 0;
    bool found = false;
};

// The entry named `shortName`, and the first slot a new entry can take.
NTSTATUS findEntry(ZxpFdeDisk& disk, std::uint64_t start, const Volume& v, const char* shortName, EntrySpot& entry,
                   EntrySpot& freeSlot)
{
    // A first byte of 0 marks the end of the directory. Whatever follows it is stale and must not
    // match a name.
    bool ended = false;
    for (const std::uint64_t sector : rootSectors(v)) {
        std::uint8_t data[kSector];
        const NTSTATUS status = ReadSectors(disk, start + sector, 1, data, SL_OVERRIDE_VERIFY_VOLUME, 0);
        if (!NT_SUCCESS(status))
            return status;
        for (std::uint32_t at = 0; at < kSector; at += 32) {
            const std::uint8_t* d = data + at;
            if (d[0] == 0 || d[0] == kEntryDeleted) {
                // The earliest slot wins, so a deleted entry is reused before the directory's end
                // is moved.
                if (!freeSlot.found)
                    freeSlot = EntrySpot{sector, at, true};
                if (d[0] == 0)
                    ended = true;
                continue;
            }
            // Long-name pieces and the volume label are not files, and their first 11 bytes could
            // match by chance.
            if (ended || d[11] == kAttributeLongName || (d[11] & 0x08) != 0)
                continue;
            if (std::memcmp(d, shortName, 11) == 0) {
                entry = EntrySpot{sector, at, true};
                return STATUS_SUCCESS;
            }
        }
    }
    // Not finding the name is no error; callers look at `entry.found`.
    return STATUS_SUCCESS;
}

// Reads the sector, lets `edit` change one 32-byte entry and writes the sector back, so its other
// 15 entries stay as they were.
NTSTATUS editEntry(ZxpFdeDisk& disk, std::uint64_t start, const EntrySpot& spot,
                   const std::function<void(std::uint8_t*)>& edit)
{
    std::uint8_t data[kSector];
    NTSTATUS status = ReadSectors(disk, start + spot.sector, 1, data, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    edit(data + spot.offset);
    return WriteSectors(disk, start + spot.sector, 1, data, SL_OVERRIDE_VERIFY_VOLUME);
}

// A FAT32 volume's free-cluster hints no longer hold: marked unknown, which every checker accepts.
NTSTATUS forgetFreeCount(ZxpFdeDisk& disk, std::uint64_t start, const Volume& v)
{
    // The information sector must lie in the reserved area before the first table. A number
    // outside it is ignored, so that no other sector gets overwritten.
    if (v.bits != 32 || v.fsInfo == 0 || v.fsInfo >= v.fatStart)
        return STATUS_SUCCESS;
    std::uint8_t info[kSector];
    NTSTATUS status = ReadSectors(disk, start + v.fsInfo, 1, info, SL_OVERRIDE_VERIFY_VOLUME, 0);
    // With a wrong signature the read's success is returned and the sector is left alone; only a
    // failed read is reported.
    if (!NT_SUCCESS(status) || zxp::loadLe32(info) != 0x41615252 || zxp::loadLe32(info + 484) != 0x61417272)
        return status;
    zxp::storeLe32(info + 488, 0xFFFFFFFF);
    zxp::storeLe32(info + 492, 0xFFFFFFFF);
    return WriteSectors(disk, start + v.fsInfo, 1, info, SL_OVERRIDE_VERIFY_VOLUME);
}

void dosTime(std::uint16_t& date, std::uint16_t& time)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    gmtime_r(&now, &local);
    // The year has seven bits counted from 1980, so later values would run out of the 16-bit date.
    const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
    // 15 March 2024 becomes 44 << 9 | 3 << 5 | 15, which is 0x586F. Times are in UTC, with seconds
    // stored in steps of two.
    date = static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

} // namespace

// Turns a name into the 11 bytes a directory entry holds, upper case, padded with spaces and
// without the dot: "boot.bin" becomes "BOOT    BIN". On false the output may be partly filled.
bool FatShortName(const char* name, char out11[11])
{
    std::memset(out11, ' ', 11);
    const char* dot = std::strchr(name, '.');
    const std::size_t base = dot != nullptr ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    const std::size_t ext = dot != nullptr ? std::strlen(dot + 1) : 0;
    if (base == 0 || base > 8 || ext > 3 || (dot != nullptr && std::strchr(dot + 1, '.') != nullptr))
        return false;
    const auto take = [](char c, char* to) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_-$~!#%&", c) != nullptr;
        // The zero test is needed because strchr also finds the string's terminator, which would
        // make a zero byte count as plain.
        if (!plain || c == 0)
            return false;
        *to = c;
        return true;
    };
    for (std::size_t i = 0; i < base; ++i)
        if (!take(name[i], out11 + i))
            return false;
    for (std::size_t i = 0; i < ext; ++i)
        if (!take(dot[1 + i], out11 + 8 + i))
            return false;
    return true;
}

NTSTATUS FatImagePlacement::CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name,
                                                 std::uint32_t minSectors, std::uint64_t& firstSector,
                                                 std::uint32_t& sectors)
{
    // Cleared first, so a failure after this point reports no file position.
    firstSector = 0;
    sectors = 0;
    char shortName[11];
    if (!ServesVolume(volume) || name == nullptr || !FatShortName(name, shortName) || minSectors == 0)
        return STATUS_INVALID_PARAMETER;
    Volume v;
    NTSTATUS status = readVolume(disk, m_partitionStart, v);
    if (!NT_SUCCESS(status))
        return status;
    EntrySpot entry, freeSlot;
    status = findEntry(disk, m_partitionStart, v, shortName, entry, freeSlot);
    if (!NT_SUCCESS(status))
        return status;
    // An existing file is never overwritten; the caller has to delete it first.
    if (entry.found)
        return STATUS_OBJECT_NAME_COLLISION;
    if (!freeSlot.found)
        return kStatusNoFreeRun; // a full root directory; it is not grown here
    // Rounded up to whole clusters: 100 sectors at 8 per cluster take 13 clusters, and the caller
    // gets 104 sectors.
    const std::uint64_t count = (std::uint64_t{minSectors} + v.clusterSectors - 1) / v.clusterSectors;
    // A directory entry holds the size in 32 bits of bytes, so the file may have at most 8388607
    // sectors. This also makes the narrowing of `count` and `bytes` below lossless.
    if (count * v.clusterSectors > 0xFFFFFFFFull / kSector)
        return STATUS_INVALID_PARAMETER;
    // The alignment in clusters: 128 clusters at 8 sectors each.
    const std::uint64_t step = std::max<std::uint64_t>(1, kRunAlignmentSectors / v.clusterSectors);
    // Presents the table as a bitmap in which bit 0 of the first byte is cluster 2 and a set bit
    // means in use. Bad clusters have non-zero entries, so they count as used. One call covers at
    // most 262144 clusters, and `from` must not exceed the cluster count.
    const BitmapReader reader = [&v](std::uint64_t from, std::vector<std::uint8_t>& bits) {
        const std::uint64_t n = std::min<std::uint64_t>(32768 * 8, v.clusters - from);
        bits.assign(static_cast<std::size_t>((n + 7) / 8), 0);
        for (std::uint64_t i = 0; i < n; ++i)
            if (v.next(static_cast<std::uint32_t>(from + i + 2)) != 0)
                bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | 1u << (i % 8));
        return true;
    };
    std::uint64_t index = 0;
    status = FindFreeClusterRun(reader, v.clusters, 0, count, step, index);
    if (!NT_SUCCESS(status))
        return status;
    // The search counts from 0 and the table from 2, so index 128 is cluster 130.
    const auto first = static_cast<std::uint32_t>(index + 2);
    // Three clusters from 130 are linked 130 to 131 and 131 to 132, and 132 gets the end marker.
    for (std::uint32_t i = 0; i < count; ++i)
        v.set(first + i, i + 1 == count ? v.endOfChain() : first + i + 1);
    // The chain first: a stop before the entry is written leaves lost clusters, never an entry
    // over clusters the volume calls free.
    status = writeTables(disk, m_partitionStart, v);
    if (NT_SUCCESS(status))
        status = forgetFreeCount(disk, m_partitionStart, v);
    if (!NT_SUCCESS(status))
        return status;
    // The size covers the whole run, so the last cluster has no slack.
    const auto bytes = static_cast<std::uint32_t>(count * v.clusterSectors * kSector);
    std::uint16_t date = 0, time = 0;
    dosTime(date, time);
    status = editEntry(disk, m_partitionStart, freeSlot, [&](std::uint8_t* d) {
        // A reused slot still holds the deleted file's fields, which must not show through.
        std::memset(d, 0, 32);
        std::memcpy(d, shortName, 11);
        d[11] = kAttributeHidden | kAttributeSystem;
        zxp::storeLe16(d + 14, time);
        zxp::storeLe16(d + 16, date);
        zxp::storeLe16(d + 18, date);
        // The cluster number is split, with its high half here and its low half at offset 26; the
        // high half is zero below FAT32.
        zxp::storeLe16(d + 20, static_cast<std::uint16_t>(first >> 16));
        zxp::storeLe16(d + 22, time);
        zxp::storeLe16(d + 24, date);
        zxp::storeLe16(d + 26, static_cast<std::uint16_t>(first & 0xFFFF));
        zxp::storeLe32(d + 28, bytes);
    });
    if (!NT_SUCCESS(status))
        return status;
    // From partition-relative to absolute on the disk, as the sector calls count.
    firstSector = m_partitionStart + v.clusterSector(first);
    sectors = bytes / kSector;
    ZxpFdeLog("Loader file placed in the FAT volume at %llu: %u sectors from sector %llu\n",
              static_cast<unsigned long long>(m_partitionStart), sectors, static_cast<unsigned long long>(firstSector));
    return STATUS_SUCCESS;
}

// Marks the file's entry deleted and then frees its clusters. It does not ask whether the file is
// held; once the entry is gone, the hold is dropped.
NTSTATUS FatImagePlacement::DeleteVolumeFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name)
{
    char shortName[11];
    if (!ServesVolume(volume) || name == nullptr || !FatShortName(name, shortName))
        return STATUS_INVALID_PARAMETER;
    Volume v;
    NTSTATUS status = readVolume(disk, m_partitionStart, v);
    if (!NT_SUCCESS(status))
        return status;
    EntrySpot entry, freeSlot;
    status = findEntry(disk, m_partitionStart, v, shortName, entry, freeSlot);
    if (!NT_SUCCESS(status))
        return status;
    if (!entry.found)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::uint32_t first = 0;
    // The entry goes first: a stop after it leaves lost clusters, never an entry over free ones.
    status = editEntry(disk, m_partitionStart, entry, [&](std::uint8_t* d) {
        // The start cluster is taken from the sector just read, while the entry is being changed,
        // so no separate read is needed.
        first = static_cast<std::uint32_t>(zxp::loadLe16(d + 20)) << 16 | zxp::loadLe16(d + 26);
        d[0] = kEntryDeleted;
    });
    if (!NT_SUCCESS(status))
        return status;
    // Below FAT32 the upper half is not part of the cluster number and may hold something else.
    if (v.bits != 32)
        first &= 0xFFFF;
    std::uint32_t cluster = first;
    for (std::uint32_t steps = 0; v.isData(cluster) && steps < v.clusters; ++steps) {
        // The link must be read before the entry is cleared, or the rest of the chain would be
        // lost. A start cluster of 0, as an empty file has, skips the loop.
        const std::uint32_t next = v.next(cluster);
        v.set(cluster, 0);
        cluster = next;
    }
    status = writeTables(disk, m_partitionStart, v);
    if (NT_SUCCESS(status))
        status = forgetFreeCount(disk, m_partitionStart, v);
    // Dropped even if the table could not be written, because the directory entry is already gone.
    m_held = false;
    return status;
}

NTSTATUS FatImagePlacement::ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume& volume)
{
    if (!ServesVolume(volume))
        return STATUS_INVALID_PARAMETER;
    // Holding is only a flag; nothing on the disk changes, and holding twice succeeds.
    m_held = true;
    return STATUS_SUCCESS;
}

NTSTATUS FatImagePlacement::ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&)
{
    // A release without a hold is an error, so a second release fails.
    if (!m_held)
        return STATUS_INVALID_HANDLE;
    m_held = false;
    return STATUS_SUCCESS;
}

bool FatImagePlacement::ServesVolume(const ZxpFdeVolume& volume) const
{
    // The cast gives null for other kinds of volume, which are refused rather than misread; the
    // start sector then tells FAT volumes apart.
    const auto* fat = dynamic_cast<const FatImageVolume*>(&volume);
    return fat != nullptr && fat->partitionStart == m_partitionStart;
}

FatImagePlacement::~FatImagePlacement()
{
    // Negative when no block device was claimed, as for a plain image file. Closing ends the
    // exclusive claim.
    if (m_claim >= 0)
        ::close(m_claim);
}

// `placement` is set only on success. The caller then owns the object and must keep it alive for
// as long as it is the current placement, which is known only by a raw pointer.
NTSTATUS UseFatImageLoaderVolume(ZxpFdeDisk& disk, const std::string& imagePath, std::uint64_t partitionStart,
                                 std::unique_ptr<FatImagePlacement>& placement)
{
    struct stat info
    {};
    if (stat(imagePath.c_str(), &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)))
        return STATUS_NOT_SUPPORTED;
    int claim = -1;
    if (S_ISBLK(info.st_mode)) {
        // The volume is written beneath any file system that has it mounted: never while one does.
        claim = ::open(imagePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while it
        // is mounted or otherwise claimed.
        if (claim < 0)
            return errno == EBUSY ? STATUS_ACCESS_DENIED : STATUS_NOT_SUPPORTED;
    }
    auto made = std::make_unique<FatImagePlacement>(partitionStart);
    // Handed over at once, so that the early returns below also give up the claim.
    made->holdClaim(claim);
    Volume v;
    // Only a test that the volume is supported; the operations read it afresh each time.
    const NTSTATUS readable = readVolume(disk, partitionStart, v);
    if (!NT_SUCCESS(readable))
        return readable;
    auto volume = std::make_shared<FatImageVolume>();
    volume->partitionStart = partitionStart;
    volume->key = static_cast<std::int64_t>(partitionStart);
    volume->systemVolume = 1;
    SetLoaderFilePlacement(made.get());
    const NTSTATUS status = RegisterVolume(disk, volume);
    if (!NT_SUCCESS(status)) {
        // Must be undone before returning, since `made` is destroyed here and the current
        // placement would point to freed memory.
        SetLoaderFilePlacement(nullptr);
        return status;
    }
    // The object itself stays where it is, so the pointer set above remains valid.
    placement = std::move(made);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
