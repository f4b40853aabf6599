/*
 * Plans and writes an empty FAT volume with 512-byte sectors. fat_plan turns a sector count into a
 * layout by letting tryLayout size the allocation tables and fits judge the cluster count; a
 * layout of type 0 means that none is possible. fat_format takes that plan, clears the system
 * area, and then writes the boot sector, the FAT32 information sector and the first table entries
 * in place. Old content is cleared before the new structures are written, so a disk error midway
 * leaves an incomplete volume.
 */
#include "formats/media/fat/FatFormat.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"

namespace zxp::fat {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint64_t kFat12Limit = 16ull << 20;
constexpr std::uint64_t kFat16Limit = 512ull << 20;
constexpr std::uint32_t kMinClusters = 16;
// Cluster-count windows per type, one short of each limit on both sides: tools count the
// boundary values differently, and a volume on the boundary would be read as two types.
constexpr std::uint32_t kFat12Max = 4084;
constexpr std::uint32_t kFat16Min = 4087;
constexpr std::uint32_t kFat16Max = 65524;
constexpr std::uint32_t kFat32Min = 65527;
constexpr std::uint32_t kFat32Max = 0x0FFFFFF5;
constexpr unsigned kZeroRun = 64;

// Finds the table size by repetition, because the tables take space from the clusters they
// describe. For FAT16, one sector per cluster and 65536 sectors, a guess of 1 gives 65501
// clusters, which need 256 sectors; with 256 there are 64991 clusters needing 254, so 256 is kept.
// A larger table only lowers the need, so the second round settles it.
FatLayout tryLayout(std::uint8_t type, std::uint8_t spc, std::uint64_t total)
{
    FatLayout layout;
    layout.type = type;
    layout.sectorsPerCluster = spc;
    layout.reservedSectors = type == FS_FAT32 ? 32 : 1;
    layout.rootEntries = type == FS_FAT32 ? 0 : 512;
    layout.totalSectors = static_cast<std::uint32_t>(total);
    const std::uint64_t rootSectors = layout.rootEntries * 32u / kSector;
    std::uint64_t fatSize = 1;
    for (;;) {
        const std::uint64_t system = layout.reservedSectors + rootSectors + 2 * fatSize;
        if (total <= system)
            return {};
        const std::uint64_t clusters = (total - system) / spc;
        const std::uint64_t entries = clusters + 2;
        // A FAT12 entry takes one and a half bytes, rounded up: 5 entries need 8 bytes.
        const std::uint64_t bytes = type == FS_FAT12 ? (entries * 3 + 1) / 2 : entries * (type == FS_FAT16 ? 2 : 4);
        const std::uint64_t need = (bytes + kSector - 1) / kSector;
        if (need <= fatSize) {
            layout.sectorsPerFat = static_cast<std::uint32_t>(fatSize);
            layout.clusters = static_cast<std::uint32_t>(clusters);
            return layout;
        }
        fatSize = need;
    }
}

// Rejects counts that fall between the windows, such as 4085 and 4086, which belong to neither
// FAT12 nor FAT16 here.
bool fits(const FatLayout& layout)
{
    if (layout.type == 0 || layout.clusters < kMinClusters)
        return false;
    switch (layout.type) {
    case FS_FAT12:
        return layout.clusters <= kFat12Max;
    case FS_FAT16:
        return layout.clusters >= kFat16Min && layout.clusters <= kFat16Max;
    default:
        return layout.clusters >= kFat32Min && layout.clusters <= kFat32Max;
    }
}

int writeZeros(FatDiskLayer& disk, std::uint32_t first, std::uint32_t count)
{
    static const std::vector<std::uint8_t> zeros(kZeroRun * kSector, 0);
    while (count != 0) {
        // Works in runs of at most 64 sectors: a count of 150 is written as 64, 64 and 22.
        const unsigned run = count < kZeroRun ? count : kZeroRun;
        if (disk.disk_write(0, zeros.data(), first, run) != 0)
            return 1;
        first += run;
        count -= run;
    }
    return 0;
}

// Expects b to be 512 zeroed bytes, since fields that do not apply to the type are left untouched
// and must read as 0.
void bootSector(const FatLayout& layout, std::uint32_t volumeId, std::uint8_t* b)
{
    const bool fat32 = layout.type == FS_FAT32;
    b[0] = 0xEB;
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "ZXPVDISK", 8);
    storeLe16(b + 11, kSector);
    b[13] = layout.sectorsPerCluster;
    storeLe16(b + 14, layout.reservedSectors);
    b[16] = 2;
    storeLe16(b + 17, layout.rootEntries);
    // The total goes into the 16-bit field if it fits, else into the 32-bit one; FAT32 uses only
    // the latter. 65535 sectors take the short field, 65536 the long one.
    if (!fat32 && layout.totalSectors < 0x10000)
        storeLe16(b + 19, static_cast<std::uint16_t>(layout.totalSectors));
    else
        storeLe32(b + 32, layout.totalSectors);
    b[21] = 0xF8;
    storeLe16(b + 24, 32);
    storeLe16(b + 26, 64);
    // The drive, volume number and label fields start at 36, but FAT32 puts its own fields there
    // first and moves them to 64.
    std::size_t tail = 36;
    if (fat32) {
        storeLe32(b + 36, layout.sectorsPerFat);
        storeLe32(b + 44, 2);
        // The information sector is 1 and the backup boot sector 6; fat_format has to write to the
        // same places.
        storeLe16(b + 48, 1);
        storeLe16(b + 50, 6);
        tail = 64;
    } else {
        storeLe16(b + 22, static_cast<std::uint16_t>(layout.sectorsPerFat));
    }
    b[tail] = 0x80;
    b[tail + 2] = 0x29;
    storeLe32(b + tail + 3, volumeId);
    std::memcpy(b + tail + 7, "NO NAME    ", 11);
    std::memcpy(b + tail + 18,
                layout.type == FS_FAT12   ? "FAT12   "
                : layout.type == FS_FAT16 ? "FAT16   "
                                          : "FAT32   ",
                8);
    // The jump lands on a halt loop: the volume is not bootable.
    const std::size_t code = static_cast<std::size_t>(b[1]) + 2;
    // A halt followed by a jump three bytes back onto it. For FAT12 and FAT16 the halt is at 62,
    // the jump ends at 65, and 65 - 3 is 62 again.
    b[code] = 0xF4;
    b[code + 1] = 0xEB;
    b[code + 2] = 0xFD;
    storeLe16(b + 510, 0xAA55);
}

} // namespace

FatLayout fat_plan(std::uint64_t totalSectors)
{
    if (totalSectors > 0xFFFFFFFFull)
        return {};
    const std::uint64_t bytes = totalSectors * kSector;
    if (bytes > kFat16Limit) {
        // Cluster size grows with the volume, from 4 KiB up to 8 GiB to 32 KiB above 32 GiB, which
        // keeps the tables small.
        const std::uint8_t spc = bytes <= (8ull << 30)    ? 8
                                 : bytes <= (16ull << 30) ? 16
                                 : bytes <= (32ull << 30) ? 32
                                                          : 64;
        const FatLayout layout = tryLayout(FS_FAT32, spc, totalSectors);
        return fits(layout) ? layout : FatLayout{};
    }
    const std::uint8_t type = bytes <= kFat12Limit ? FS_FAT12 : FS_FAT16;
    // Takes the smallest cluster size whose count fits. At 16 MiB, 8 sectors still give 4088
    // clusters, above the FAT12 limit, so 16 sectors with 2045 clusters are chosen.
    for (unsigned spc = 1; spc <= 128; spc *= 2) {
        const FatLayout layout = tryLayout(type, static_cast<std::uint8_t>(spc), totalSectors);
        if (fits(layout))
            return layout;
    }
    return {};
}

FatResult fat_format(FatDiskLayer& disk, std::uint64_t totalSectors, std::uint32_t volumeId)
{
    const FatLayout layout = fat_plan(totalSectors);
    if (layout.type == 0)
        return FR_INVALID_DRIVE;
    const std::uint32_t rootSectors = layout.rootEntries * 32u / kSector;
    const std::uint32_t fatStart = layout.reservedSectors;
    const std::uint32_t systemEnd = fatStart + 2 * layout.sectorsPerFat + rootSectors;
    // FAT32's root folder is cluster 2, the first of the data area.
    const std::uint32_t zeroEnd = systemEnd + (layout.type == FS_FAT32 ? layout.sectorsPerCluster : 0);
    // Zero is the mark of a free cluster and of an empty folder slot, so clearing the tables and
    // the root folder already leaves them empty.
    if (writeZeros(disk, 0, zeroEnd) != 0)
        return FR_DISK_ERR;

    std::array<std::uint8_t, kSector> sector{};
    bootSector(layout, volumeId, sector.data());
    if (disk.disk_write(0, sector.data(), 0, 1) != 0)
        return FR_DISK_ERR;
    if (layout.type == FS_FAT32) {
        if (disk.disk_write(0, sector.data(), 6, 1) != 0)
            return FR_DISK_ERR;
        sector.fill(0);
        std::memcpy(sector.data(), "RRaA", 4);
        std::memcpy(sector.data() + 484, "rrAa", 4);
        // One cluster fewer is free than exists, because the root folder occupies cluster 2.
        storeLe32(sector.data() + 488, layout.clusters - 1);
        storeLe32(sector.data() + 492, 2);
        storeLe16(sector.data() + 510, 0xAA55);
        if (disk.disk_write(0, sector.data(), 1, 1) != 0 || disk.disk_write(0, sector.data(), 7, 1) != 0)
            return FR_DISK_ERR;
    }

    // Entries 0 and 1 carry the media byte and end marks; FAT32 also ends the root folder's chain.
    sector.fill(0);
    if (layout.type == FS_FAT12) {
        // Two 12-bit entries share these three bytes, low bits first: they read as 0xFF8 and
        // 0xFFF.
        const std::uint8_t head[] = {0xF8, 0xFF, 0xFF};
        std::memcpy(sector.data(), head, sizeof head);
    } else if (layout.type == FS_FAT16) {
        storeLe16(sector.data(), 0xFFF8);
        storeLe16(sector.data() + 2, 0xFFFF);
    } else {
        storeLe32(sector.data(), 0x0FFFFFF8);
        storeLe32(sector.data() + 4, 0x0FFFFFFF);
        storeLe32(sector.data() + 8, 0x0FFFFFFF);
    }
    // Both copies of the table must start alike; the second follows directly after the first.
    for (std::uint32_t copy = 0; copy < 2; ++copy)
        if (disk.disk_write(0, sector.data(), fatStart + copy * layout.sectorsPerFat, 1) != 0)
            return FR_DISK_ERR;
    // Success is reported only if this closing request to the disk layer succeeds too.
    return disk.disk_control(0, 0, nullptr) == 0 ? FR_OK : FR_DISK_ERR;
}

} // namespace zxp::fat
