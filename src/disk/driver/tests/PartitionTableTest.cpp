/*
 * Checks how the driver reads MBR partition tables and chains of extended records, turns them into
 * a status block and puts a saved MBR back. Tables are written straight onto the medium of a test
 * disk, the driver functions run on that disk, and the tests compare the output at fixed byte
 * offsets. Besides a regular layout there are chains that loop or run on, and a disk that has no
 * saved sector.
 */
#include "disk/driver/PartitionTable.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/tests/DiskFixture.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {
namespace {

using namespace test;
using namespace kernel;

// Links inside the chain count from this sector, while the start of a logical drive counts from
// the record that holds it.
constexpr std::uint64_t kExtended = 1000;

// Fills one of the four 16-byte entries that start at byte 446, so index 2 lands at 478, and signs
// the sector with 55 AA. The cylinder and head fields stay untouched.
void setEntry(std::vector<std::uint8_t>& medium, std::uint64_t sector, int index, std::uint8_t boot, std::uint8_t type,
              std::uint32_t start, std::uint32_t size)
{
    std::uint8_t* e = medium.data() + sector * 512 + 446 + 16 * index;
    e[0] = boot;
    e[4] = type;
    zxp::storeLe32(e + 8, start);
    zxp::storeLe32(e + 12, size);
    medium[sector * 512 + 510] = 0x55;
    medium[sector * 512 + 511] = 0xAA;
}

// An NTFS primary, a Linux primary and an extended partition with two logical drives.
class PartitionedDisk : public ::testing::Test
{
protected:
    // The first record sits at sector 1000 and links to the second at 1000 + 300. Region 1 is the
    // first primary and region 7 the second logical drive; their flags are set here so that the
    // status block has encryption to report.
    PartitionedDisk()
    {
        auto& m = p.medium.medium();
        setEntry(m, 0, 0, 0x80, 7, 64, 500);
        setEntry(m, 0, 1, 0, 0x83, 600, 100);
        setEntry(m, 0, 2, 0, 5, kExtended, 900);
        setEntry(m, kExtended, 0, 0, 7, 63, 200);
        setEntry(m, kExtended, 1, 0, 5, 300, 200);
        setEntry(m, kExtended + 300, 0, 0, 0x0B, 63, 100);
        p.disk.regions[1].flags = kRegionEncrypted;
        p.disk.regions[7].flags = kRegionEncrypted | kRegionLogical;
    }
    ProtectedDisk p;
};

TEST_F(PartitionedDisk, TheMaskNamesTypedPrimariesAndEachLogicalDrive)
{
    // Bits 0 and 1 are the two primaries and bits 4 and 5 the logical drives. The extended
    // partition in entry 2 and the empty entry 3 set no bit.
    EXPECT_EQ(GetPartitionMask(p.disk), 0b110011u);
    // Cached: a changed table is not read again.
    setEntry(p.medium.medium(), 0, 3, 0, 7, 1900, 10);
    EXPECT_EQ(GetPartitionMask(p.disk), 0b110011u);
}

TEST_F(PartitionedDisk, AFreshStatusBlockDescribesTheTables)
{
    std::uint8_t block[512];
    ASSERT_EQ(BuildMbrStatusBlock(p.disk, block), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(block, "ZXSB", 4), 0);
    EXPECT_EQ(block[7], 1);
    EXPECT_TRUE(disk::ZxpBlockCrc32Valid(block));
    // Entries are 37 bytes long and start at byte 16, so entry 1 begins at 53 and has its flags at
    // 87.
    const auto entry = [&](int i) { return block + 16 + 37 * i; };
    EXPECT_EQ(zxp::loadLe64(entry(0)), 64u);
    EXPECT_EQ(zxp::loadLe64(entry(0) + 8), 4096u);
    EXPECT_EQ(entry(0)[34], kRegionBootable);
    EXPECT_EQ(zxp::loadLe64(entry(1) + 8), 500u);
    EXPECT_EQ(entry(1)[34], kRegionBootable | kRegionEncrypted);
    EXPECT_EQ(zxp::loadLe64(entry(2)), 0u);
    EXPECT_EQ(entry(2)[34], kRegionUnsupported);
    EXPECT_EQ(zxp::loadLe64(entry(3)), kExtended);
    EXPECT_EQ(entry(3)[34], kRegionContainer);
    ASSERT_EQ(zxp::loadLe16(block + 250), 2u);
    // Each logical drive takes 16 bytes: the record's offset within the extended partition, the
    // size, the start within that record, and at byte 10 whether it is encrypted. The second drive
    // gives 300, 63 and 1.
    const std::uint8_t* logical = block + 252;
    EXPECT_EQ(zxp::loadLe32(logical), 0u);
    EXPECT_EQ(zxp::loadLe32(logical + 4), 200u);
    EXPECT_EQ(zxp::loadLe16(logical + 8), 63u);
    EXPECT_EQ(logical[10], 0);
    EXPECT_EQ(zxp::loadLe32(logical + 16), 300u);
    EXPECT_EQ(logical[16 + 10], 1);

    // Loaded back, the logical drives land where the tables put them.
    LoadStatusRegions(p.disk, block);
    EXPECT_EQ(p.disk.regions[6].startSector, static_cast<std::int64_t>(kExtended + 63));
    EXPECT_EQ(p.disk.regions[7].startSector, static_cast<std::int64_t>(kExtended + 363));
}

TEST_F(PartitionedDisk, CyclicAndEndlessChainsEndTheWalk)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links; // record offset -> next offset
    } cases[] = {
        {"record points to itself", {{300, 300}}},
        {"two records point to each other", {{300, 600}, {600, 300}}},
    };
    for (const auto& c : cases) {
        ProtectedDisk q;
        // Starts from the fixture's tables, whose first record already links to offset 300, where
        // each of these loops begins.
        q.medium.medium() = p.medium.medium();
        for (const auto& [at, next] : c.links) {
            setEntry(q.medium.medium(), kExtended + at, 0, 0, 7, 63, 10);
            setEntry(q.medium.medium(), kExtended + at, 1, 0, 5, next, 10);
        }
        std::uint8_t block[512];
        EXPECT_EQ(BuildMbrStatusBlock(q.disk, block), STATUS_SUCCESS) << c.name;
        // A loop yields the same drives again and again, so the count has to stop at a limit. The
        // mask walks the chain as well and must also come to an end.
        EXPECT_LE(zxp::loadLe16(block + 250), 10u) << c.name;
        EXPECT_NE(GetPartitionMask(q.disk), 0u) << c.name;
    }

    // A chain of untyped records that never ends is cut after a bounded number of reads.
    ProtectedDisk q;
    auto& m = q.medium.medium();
    setEntry(m, 0, 0, 0, 5, 100, 3900);
    // Record i sits at sector 100 + i and links to i + 1, which is the very next sector. Entry 0
    // stays empty, so no drive is ever counted and a limit on drives alone would not stop the
    // walk.
    for (std::uint32_t i = 0; i < 300; ++i)
        setEntry(m, 100 + i, 1, 0, 15, i + 1, 1);
    std::uint8_t block[512];
    EXPECT_EQ(BuildMbrStatusBlock(q.disk, block), STATUS_SUCCESS);
    EXPECT_EQ(zxp::loadLe16(block + 250), 0u);
    // One read is for the MBR itself; the rest are bounded by the limit on records.
    EXPECT_LE(q.medium.served().size(), 1 + kMaxEbrRecords);
}

TEST(PartitionTable, RestoringTheOriginalMbrNeedsASavedCopy)
{
    std::vector<std::uint8_t> original = pattern(1, 0x31);
    const struct
    {
        const char* name;
        bool fixed;
        bool fileSystem;
        NTSTATUS status;
    } cases[] = {
        {"fixed-sector layout", true, false, STATUS_SUCCESS},
        {"pre-boot file system", false, true, STATUS_SUCCESS},
        {"neither", false, false, kStatusNoSavedMbr},
    };
    for (const auto& c : cases) {
        ProtectedDisk p;
        std::vector<std::uint8_t> loader(512, 0);
        std::memcpy(loader.data() + 2, "Zentrox+", 8);
        std::memcpy(p.medium.medium().data(), loader.data(), 512);
        p.disk.fixedSectorLayout = c.fixed ? 1 : 0;
        // With the fixed layout the copy lies in sector 7. With a file system, its place is looked
        // up in the directory under "oldmbr".
        std::uint64_t saved = 7;
        if (c.fileSystem) {
            std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize, 0);
            disk::InitZxpfsHeader(header.data());
            p.disk.fsHeader = header;
            p.disk.fsStart = 100;
            disk::ZxpfsVolume volume{};
            ASSERT_EQ(disk::ZxpfsMount(&volume, header.data(), 100, kZxpfsAreaSectors), disk::ZxpfsStatus::Ok);
            saved = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true).sector;
        }
        // In the last case the copy is on the medium too, at sector 7, but nothing on the disk
        // says that it is there, so the driver must refuse.
        std::memcpy(p.medium.medium().data() + saved * 512, original.data(), 512);
        EXPECT_EQ(RestoreOriginalMbr(p.disk), c.status) << c.name;
        // A refusal has to leave the loader in sector 0 as it was.
        const std::vector<std::uint8_t> sector0(p.medium.medium().begin(), p.medium.medium().begin() + 512);
        EXPECT_EQ(sector0, c.status == STATUS_SUCCESS ? original : loader) << c.name;
    }
}

} // namespace
} // namespace zxp::fde
