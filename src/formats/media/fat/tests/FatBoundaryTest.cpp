/*
 * Checks which volumes the module accepts and what FAT type it gives them, mostly on boot sectors
 * built byte by byte. writeBootSector lays a volume out on a MemoryDisk, mountOn registers it as
 * drive 0 and brings back the result and type, and the tests compare these with tables of cases.
 * Volumes are placed at sector 0 or behind a partition table at sector 2048. The last test uses an
 * image file and outside tools instead, and skips itself when sfdisk is missing.
 */
#include <fstream>

#include "base/ByteOrder.h"
#include "formats/media/fat/tests/FatTestDisk.h"

namespace zxp::fat {
namespace {

using namespace testing;

// A hand-made boot sector at sector `at` of a volume with exactly `clusters` clusters of one sector.
void writeBootSector(MemoryDisk& disk, std::uint32_t at, std::uint32_t clusters, bool fat32)
{
    auto& b = disk.sector(at);
    std::fill(b.begin(), b.end(), 0);
    b[0] = 0xEB;
    storeLe16(&b[11], 512);
    b[13] = 1; // sectors per cluster
    storeLe16(&b[14], 1);
    b[16] = 1; // one FAT
    // Entries take 4, 1.5 or 2 bytes, and the FAT has two more entries than there are clusters.
    // For 4085 clusters that is 4087 * 3 / 2 + 1 = 6131 bytes, 12 sectors; for 4086 it is 8176
    // bytes, 16 sectors.
    const std::uint32_t fatBytes = fat32             ? (clusters + 2) * 4
                                   : clusters < 4086 ? (clusters + 2) * 3 / 2 + 1
                                                     : (clusters + 2) * 2;
    const std::uint32_t fatSectors = (fatBytes + 511) / 512;
    // 512 root entries of 32 bytes fill 32 sectors; a FAT32 root is an ordinary cluster chain and
    // takes no fixed area.
    const std::uint32_t rootSectors = fat32 ? 0 : 32;
    // Summed from the parts so that exactly `clusters` sectors remain for data: 1 + 12 + 32 + 4085
    // = 4130 for the largest FAT12 case.
    const std::uint32_t total = 1 + fatSectors + rootSectors + clusters;
    storeLe16(&b[17], static_cast<std::uint16_t>(fat32 ? 0 : 512));
    // The 16-bit total is used only when the value fits. With 65525 clusters the total is 1 + 256
    // + 32 + 65525 = 65814, so the 32-bit field is written and the short one stays 0.
    if (total < 65536 && !fat32)
        storeLe16(&b[19], static_cast<std::uint16_t>(total));
    else
        storeLe32(&b[32], total);
    if (fat32) {
        storeLe32(&b[36], fatSectors);
        storeLe32(&b[44], 2);
        std::memcpy(&b[82], "FAT32   ", 8);
    } else {
        storeLe16(&b[22], static_cast<std::uint16_t>(fatSectors));
        std::memcpy(&b[54], "FAT     ", 8);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
}

struct Mounted
{
    FatResult result;
    std::uint8_t type;
};

// The verdict is taken from fat_getfree, the first call that needs a working volume.
Mounted mountOn(MemoryDisk& disk)
{
    FatVolume volume(disk);
    fat_mount(0, &volume);
    std::uint32_t freeClusters = 0;
    FatVolume* mounted = nullptr;
    const FatResult res = fat_getfree(u"", &freeClusters, &mounted);
    // Copied out while the volume still exists, since it is local to this function.
    const Mounted out{res, volume.fs_type};
    fat_mount(0, nullptr);
    return out;
}

// The cases sit on both sides of each limit, so a cutoff that is off by one fails here. Type 0
// doubles as the mark for a volume that must be refused.
TEST(FatBoundary, TypeFollowsTheClusterCount)
{
    const struct
    {
        std::uint32_t clusters;
        bool fat32Layout;
        std::uint8_t type;
    } cases[] = {
        {4085, false, FS_FAT12}, {4086, false, FS_FAT16}, {65525, false, FS_FAT16},
        {65526, true, FS_FAT32}, {65526, false, 0}, // FAT32 by count but laid out with a fixed root folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clusters);
        MemoryDisk disk;
        writeBootSector(disk, 0, c.clusters, c.fat32Layout);
        const Mounted m = mountOn(disk);
        EXPECT_EQ(m.result, c.type == 0 ? FR_NO_FILESYSTEM : FR_OK);
        EXPECT_EQ(m.type, c.type);
    }
}

TEST(FatBoundary, PartitionTableAndBrokenBootSectors)
{
    const struct
    {
        const char* what;
        std::uint8_t partitionType;
        // Damages one field of an otherwise valid boot sector, so a refusal can be put down to
        // that field; null leaves the sector as built.
        void (*spoil)(std::vector<std::uint8_t>&);
        FatResult result;
    } cases[] = {
        {"first partition used", 0x0C, nullptr, FR_OK},
        {"first entry of type 0", 0x00, nullptr, FR_NO_FILESYSTEM},
        {"bytes per sector differ", 0x0C, [](std::vector<std::uint8_t>& b) { storeLe16(&b[11], 1024); },
         FR_NO_FILESYSTEM},
        {"three FATs", 0x0C, [](std::vector<std::uint8_t>& b) { b[16] = 3; }, FR_NO_FILESYSTEM},
        {"cluster size not a power of two", 0x0C, [](std::vector<std::uint8_t>& b) { b[13] = 3; }, FR_NO_FILESYSTEM},
        {"no reserved sectors", 0x0C, [](std::vector<std::uint8_t>& b) { storeLe16(&b[14], 0); }, FR_NO_FILESYSTEM},
        {"root entries not whole sectors", 0x0C, [](std::vector<std::uint8_t>& b) { storeLe16(&b[17], 500); },
         FR_NO_FILESYSTEM},
        {"total below the system area", 0x0C, [](std::vector<std::uint8_t>& b) { storeLe16(&b[19], 10); },
         FR_NO_FILESYSTEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDisk disk;
        auto& mbr = disk.sector(0);
        // The first partition entry starts at byte 446, with its type at offset 4 and its start
        // sector at offset 8.
        mbr[446 + 4] = c.partitionType;
        storeLe32(&mbr[446 + 8], 2048);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        // Must come before spoil, because it clears the whole sector. The 5000 clusters give a
        // system area of 1 + 20 + 32 = 53 sectors, which is why a total of 10 is too small.
        writeBootSector(disk, 2048, 5000, false);
        if (c.spoil != nullptr)
            c.spoil(disk.sector(2048));
        EXPECT_EQ(mountOn(disk).result, c.result);
    }
    MemoryDisk blank;
    EXPECT_EQ(mountOn(blank).result, FR_NO_FILESYSTEM);
}

// A partitioned image made by sfdisk and mkfs.fat opens from its first partition.
TEST_F(FatImageTest, PartitionedImageFromSfdisk)
{
    if (std::system("command -v sfdisk >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs sfdisk (fdisk)";
    const std::string disk = (m_dir / "disk.img").string();
    const std::string part = (m_dir / "part.img").string();
    ASSERT_EQ(sh("truncate -s 12M '" + disk + "'"), 0);
    ASSERT_EQ(sh("echo 'start=2048, type=c' | sfdisk '" + disk + "'"), 0);
    // 10000 KiB are 20000 sectors, so the volume ends at sector 22048, inside the 24576 sectors of
    // the 12 MiB disk.
    ASSERT_EQ(sh("mkfs.fat -F 16 -C '" + part + "' 10000"), 0);
    std::ofstream(m_dir / "f") << "in a partition";
    ASSERT_EQ(sh("mcopy -i '" + part + "' '" + (m_dir / "f").string() + "' ::/INSIDE.TXT"), 0);
    // notrunc keeps the rest of the disk image, and the seek leaves the partition table in front
    // untouched.
    ASSERT_EQ(sh("dd if='" + part + "' of='" + disk + "' bs=512 seek=2048 conv=notrunc"), 0);
    mountImage(disk);
    EXPECT_EQ(readWhole(u"/inside.txt"), "in a partition");
}

} // namespace
} // namespace zxp::fat
