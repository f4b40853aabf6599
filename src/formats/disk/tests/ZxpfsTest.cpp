/*
 * Exercises the directory of a small sector-based file store, from the fresh header and name
 * packing to lookup, validation, placing entries and file access. The tests take a header in
 * memory, usually the default one, alter bytes or entries in it and mount it as a volume; those
 * that load, store or move file data go through a disk kept in memory. Starts in the directory
 * count from the header's first sector, so an expected disk sector is the mount's first sector
 * plus the entry's start. No test shares state with another, so their order does not matter.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "formats/disk/Zxpfs.h"

namespace zxp::disk {
namespace {

// A disk in memory that records every sector it is asked for.
class MemoryDisk final : public ZxpfsSectorDevice
{
public:
    explicit MemoryDisk(std::uint64_t sectors) : m_bytes(sectors * kZxpfsSectorSize) {}

    bool readSectors(std::uint64_t sector, std::uint32_t count, void* buffer) override
    {
        // Noted before the bounds check, so a request that the disk then refuses still shows up in
        // the list.
        touched.push_back(sector);
        if (!inside(sector, count))
            return false;
        std::memcpy(buffer, m_bytes.data() + sector * kZxpfsSectorSize, count * kZxpfsSectorSize);
        return true;
    }
    bool writeSectors(std::uint64_t sector, std::uint32_t count, const void* buffer) override
    {
        touched.push_back(sector);
        if (!inside(sector, count))
            return false;
        std::memcpy(m_bytes.data() + sector * kZxpfsSectorSize, buffer, count * kZxpfsSectorSize);
        return true;
    }
    // Hands out the raw bytes without noting the access, so a test can plant or inspect sectors
    // and leave the list of requests untouched. n must lie within the disk.
    std::uint8_t* sector(std::uint64_t n) { return m_bytes.data() + n * kZxpfsSectorSize; }

    // Gets the first sector of each request and not its count: one call that writes two sectors at
    // 1271 adds the single entry 1271.
    std::vector<std::uint64_t> touched;

private:
    bool inside(std::uint64_t sector, std::uint32_t count) const
    {
        // The end is exclusive: on a disk of 600 sectors, two sectors at 598 end at 600 and fit,
        // while two at 599 end at 601 and are refused.
        return (sector + count) * kZxpfsSectorSize <= m_bytes.size();
    }
    std::vector<std::uint8_t> m_bytes;
};

std::vector<std::uint8_t> defaultHeader()
{
    // The 0xCC fill makes a byte that the initialiser leaves alone differ from the zeros the tests
    // expect.
    std::vector<std::uint8_t> h(kZxpfsHeaderSize, 0xCC);
    InitZxpfsHeader(h.data());
    return h;
}

// The check inside is an EXPECT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. A failed mount therefore marks the test as failed but
// lets it run on.
ZxpfsVolume mounted(const std::vector<std::uint8_t>& header, std::uint64_t first = 1000,
                    std::uint32_t area = kZxpfsDefaultAreaSectors)
{
    ZxpfsVolume v{};
    EXPECT_EQ(ZxpfsMount(&v, header.data(), first, area), ZxpfsStatus::Ok);
    return v;
}

TEST(Zxpfs, FreshHeaderSlotZero)
{
    const auto h = defaultHeader();
    const std::uint8_t expected[32] = {'Z', 'X',  'P',  'F',  'S',  0, 0, 1, 0, 0, 0, 2, 0, 2, 0, 0,
                                       0,   0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(h.data(), expected, sizeof expected), 0);
}

TEST(Zxpfs, FreshHeaderDirectory)
{
    const auto h = defaultHeader();
    // Named free slots are listed too, as a retired name stays in its slot with zero sizes. The
    // files in use lie back to back: statblk starts at 68, right behind the 4 + 64 of oldt0.
    const struct
    {
        int slot;
        const char* name;
        int inUse, start, allocated, used;
    } files[] = {
        {1, "oldt0", 1, 4, 64, 64},   {2, "oldmbr", 1, 3, 1, 1},     {3, "statblk", 1, 68, 1, 1},
        {4, "menugfx", 0, 0, 0, 0},   {5, "cfgstrs", 1, 327, 4, 4},  {6, "logfile", 1, 71, 2, 2},
        {7, "lstblk", 0, 0, 0, 0},    {8, "users", 1, 73, 254, 254}, {9, "puffer", 0, 0, 0, 0},
        {10, "secblk", 1, 69, 1, 1},  {11, "sdatblk", 1, 70, 1, 1},  {12, "ldrmain", 0, 0, 0, 0},
        {13, "skpchnk", 1, 2, 1, 1},  {21, "hook", 1, 331, 65, 65},  {26, "zxbrlog", 1, 396, 64, 64},
        {27, "keybd", 1, 460, 64, 0},
    };
    std::vector<bool> listed(kZxpfsSlots, false);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        listed[static_cast<std::size_t>(f.slot)] = true;
        const ZxpfsEntry e = ZxpfsReadEntry(h.data(), f.slot);
        EXPECT_EQ(e.nameKey, ZxpfsPackName(f.name));
        EXPECT_EQ(e.inUse, f.inUse);
        EXPECT_EQ(e.state, 0);
        EXPECT_EQ(e.start, f.start);
        EXPECT_EQ(e.sectorsAllocated, f.allocated);
        EXPECT_EQ(e.sectorsUsed, f.used);
    }
    // Starts at 1 because slot 0 has its own byte comparison in FreshHeaderSlotZero. A slot the
    // table leaves out must be zero throughout, name included.
    for (int slot = 1; slot < kZxpfsSlots; ++slot) {
        if (listed[static_cast<std::size_t>(slot)])
            continue;
        for (std::size_t i = 0; i < kZxpfsSlotSize; ++i)
            ASSERT_EQ(h[slot * kZxpfsSlotSize + i], 0) << "slot " << slot;
    }
    // The files in use add up to 522 sectors and slot 0 brings the header's own 2, which makes
    // 524, the whole default area.
    EXPECT_EQ(ZxpfsAllocatedSectors(h.data()), kZxpfsDefaultAreaSectors);
    EXPECT_EQ(ZxpfsValidate(h.data(), kZxpfsDefaultAreaSectors), ZxpfsStatus::Ok);
}

TEST(Zxpfs, NamesArePackedToEightBytes)
{
    // The first character lands in the lowest byte: 'k' is 0x6B.
    EXPECT_EQ(ZxpfsPackName("keybd"), 0x646279656Bull); // "keybd" then three zero bytes
    // Characters beyond the eighth do not count, so longer names that agree in the first eight are
    // one name to the directory.
    EXPECT_EQ(ZxpfsPackName("sdatblk1"), ZxpfsPackName("sdatblk1toolong"));
    EXPECT_NE(ZxpfsPackName("keybd"), ZxpfsPackName("keybdx"));
    EXPECT_EQ(ZxpfsPackName(""), 0u);
}

TEST(Zxpfs, EightCharacterNameWithoutTerminatorIsFound)
{
    auto h = defaultHeader();
    // Slot 14 gets a copy of entry 13, so both share start 2 and differ by name alone. The names
    // are copied over the raw field because all eight bytes must be letters, with no zero to end
    // them. Looking up "skpchnk" must then fail, which shows that a prefix is not a match.
    ZxpfsEntry e = ZxpfsReadEntry(h.data(), 13);
    std::memcpy(&h[13 * kZxpfsSlotSize], "skpchnk8", 8); // fills the whole name field
    ZxpfsWriteEntry(h.data(), 14, e);
    std::memcpy(&h[14 * kZxpfsSlotSize], "abcdefgh", 8);
    const auto v = mounted(h);
    EXPECT_EQ(ZxpfsFindFile(&v, "skpchnk8", -1, false, false).sector, 1000u + 2);
    EXPECT_EQ(ZxpfsFindFile(&v, "abcdefgh", -1, false, true).slot, 14);
    EXPECT_EQ(ZxpfsFindFile(&v, "skpchnk", -1, false, false).status, ZxpfsStatus::NotFound);
}

TEST(Zxpfs, LookupTable)
{
    const auto v = mounted(defaultHeader());
    // Never mounted, so a lookup must answer NoDirectory even though the pointer is not null.
    ZxpfsVolume unmounted{};
    const struct
    {
        const char* what;
        const ZxpfsVolume* volume;
        const char* name;
        // -1 stands for no fixed sector.
        std::int64_t fixedSector;
        // useDirectory wins over fixedLayout: the second case passes sector 12 and still expects
        // 1000 + 73 = 1073.
        bool fixedLayout, useDirectory;
        ZxpfsStatus status;
        std::uint64_t sector;
    } cases[] = {
        {"file in the directory", &v, "users", -1, false, false, ZxpfsStatus::Ok, 1073},
        {"fixed layout asked to use the directory", &v, "users", 12, true, true, ZxpfsStatus::Ok, 1073},
        {"name not in the directory is absent, not sector 0", &v, "nothere", -1, false, false, ZxpfsStatus::NotFound,
         0},
        {"retired name in a free slot is absent", &v, "menugfx", -1, false, false, ZxpfsStatus::NotFound, 0},
        {"no directory", nullptr, "users", -1, false, false, ZxpfsStatus::NoDirectory, 0},
        {"unmounted directory", &unmounted, "users", -1, false, true, ZxpfsStatus::NoDirectory, 0},
        {"fixed layout answers its sector without a directory", nullptr, "users", 12, true, false, ZxpfsStatus::Ok, 12},
        {"fixed layout without a fixed sector", nullptr, "keybd", -1, true, false, ZxpfsStatus::NotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ZxpfsLocation where = ZxpfsFindFile(c.volume, c.name, c.fixedSector, c.fixedLayout, c.useDirectory);
        EXPECT_EQ(where.status, c.status);
        EXPECT_EQ(where.sector, c.sector);
    }
}

TEST(Zxpfs, DirectoriesPointingOutsideTheAreaAreRefused)
{
    const struct
    {
        const char* what;
        int slot;
        // Byte offset within the slot: 8 is the in-use byte, 9 the state, 11 the sectors used, 13
        // the sectors allocated and 15 the start. The sizes and the start are little-endian, so FF
        // 01 at 13 makes users 511 sectors long, and 73 + 511 = 584 passes the area's end at 524.
        std::size_t offset;
        // A patch of 'o' at offset 0 of slot 1 rewrites the first letter of "oldt0" with itself,
        // which leaves the header as it was for the cases that vary the area alone.
        std::vector<std::uint8_t> bytes;
        // The default files fill their area to the last sector, so one sector less already cuts
        // off keybd.
        std::uint32_t area;
        ZxpfsStatus status;
    } cases[] = {
        {"untouched", 1, 0, {'o'}, kZxpfsDefaultAreaSectors, ZxpfsStatus::Ok},
        {"bad magic", 0, 0, {'Z', 'X', 'P', 'F', 'T'}, kZxpfsDefaultAreaSectors, ZxpfsStatus::BadMagic},
        {"area smaller than the files", 1, 0, {'o'}, kZxpfsDefaultAreaSectors - 1, ZxpfsStatus::OutsideArea},
        {"area smaller than the header", 1, 0, {'o'}, 1, ZxpfsStatus::OutsideArea},
        {"file starting in the header", 2, 15, {1, 0}, kZxpfsDefaultAreaSectors, ZxpfsStatus::OutsideArea},
        {"file reaching past the area", 8, 13, {0xFF, 0x01}, kZxpfsDefaultAreaSectors, ZxpfsStatus::OutsideArea},
        {"file at the largest start", 3, 15, {0xFF, 0xFF}, kZxpfsDefaultAreaSectors, ZxpfsStatus::OutsideArea},
        {"more sectors in use than allocated", 6, 11, {3, 0}, kZxpfsDefaultAreaSectors, ZxpfsStatus::OutsideArea},
        {"in-use byte neither 0 nor 1", 5, 8, {2}, kZxpfsDefaultAreaSectors, ZxpfsStatus::InvalidEntry},
        {"state byte set on an entry in use", 5, 9, {1}, kZxpfsDefaultAreaSectors, ZxpfsStatus::InvalidEntry},
        {"state byte set on a free entry", 4, 9, {1}, kZxpfsDefaultAreaSectors, ZxpfsStatus::InvalidEntry},
        {"garbage sizes in a free entry are not followed",
         4,
         13,
         {0xFF, 0xFF},
         kZxpfsDefaultAreaSectors,
         ZxpfsStatus::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = defaultHeader();
        std::memcpy(&h[static_cast<std::size_t>(c.slot) * kZxpfsSlotSize + c.offset], c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ZxpfsValidate(h.data(), c.area), c.status);
        ZxpfsVolume v{};
        EXPECT_EQ(ZxpfsMount(&v, h.data(), 1000, c.area), c.status);
        EXPECT_EQ(v.mounted, c.status == ZxpfsStatus::Ok);
        // A refused mount must leave the volume unusable, not half filled: lookups answer
        // NoDirectory even for a file whose own entry is intact.
        if (c.status != ZxpfsStatus::Ok) {
            EXPECT_EQ(ZxpfsFindFile(&v, "users", -1, false, false).status, ZxpfsStatus::NoDirectory);
        }
    }
}

TEST(Zxpfs, FilesAreReadAndWrittenOnlyInsideTheirAllocation)
{
    MemoryDisk disk(2000);
    const std::uint64_t first = 1200;
    std::memcpy(disk.sector(first), defaultHeader().data(), kZxpfsHeaderSize);
    ZxpfsVolume v{};
    ASSERT_EQ(ZxpfsLoad(&disk, &v, first, kZxpfsDefaultAreaSectors), ZxpfsStatus::Ok);

    std::vector<std::uint8_t> data(2 * kZxpfsSectorSize, 0x5C);
    ASSERT_EQ(ZxpfsWriteFile(&disk, &v, "logfile", 0, 2, data.data()), ZxpfsStatus::Ok);
    EXPECT_EQ(disk.touched.back(), first + 71);
    // The last byte of the second sector shows that both sectors were written in full.
    EXPECT_EQ(disk.sector(first + 72)[511], 0x5C);

    std::vector<std::uint8_t> back(kZxpfsSectorSize);
    ASSERT_EQ(ZxpfsReadFile(&disk, &v, "logfile", 1, 1, back.data()), ZxpfsStatus::Ok);
    EXPECT_EQ(back[0], 0x5C);

    // Emptied so that the final check sees the refused requests alone.
    disk.touched.clear();
    EXPECT_EQ(ZxpfsReadFile(&disk, &v, "logfile", 1, 2, back.data()), ZxpfsStatus::OutOfRange);
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits and would pass a plain sum check against the 2
    // allocated sectors.
    EXPECT_EQ(ZxpfsReadFile(&disk, &v, "logfile", 0xFFFFFFFF, 2, back.data()), ZxpfsStatus::OutOfRange);
    EXPECT_EQ(ZxpfsWriteFile(&disk, &v, "secblk", 1, 1, data.data()), ZxpfsStatus::OutOfRange);
    EXPECT_EQ(ZxpfsReadFile(&disk, &v, "nothere", 0, 1, back.data()), ZxpfsStatus::NotFound);
    EXPECT_EQ(ZxpfsWriteFile(&disk, &v, "puffer", 0, 1, data.data()), ZxpfsStatus::NotFound);
    EXPECT_TRUE(disk.touched.empty()) << "a refused request reached the disk";
}

TEST(Zxpfs, DamagedDirectoryOnDiskIsNotMounted)
{
    MemoryDisk disk(600);
    auto h = defaultHeader();
    // The allocation is 254 = 0x00FE, low byte at 13; setting the high byte makes it 16638
    // sectors, far beyond the area of 590.
    h[8 * kZxpfsSlotSize + 14] = 0x40; // users: 0x40FE sectors
    std::memcpy(disk.sector(10), h.data(), h.size());
    ZxpfsVolume v{};
    EXPECT_EQ(ZxpfsLoad(&disk, &v, 10, 590), ZxpfsStatus::OutsideArea);
    EXPECT_FALSE(v.mounted);
    // The header takes two sectors, and 599 is the disk's last one, so the read itself fails
    // before there is anything to validate.
    EXPECT_EQ(ZxpfsLoad(&disk, &v, 599, 590), ZxpfsStatus::IoError);
}

TEST(Zxpfs, NewEntryGoesBehindEverythingAllocated)
{
    auto h = defaultHeader();
    ZxpfsWriteEntry(h.data(), 27, ZxpfsEntry{}); // keybd slot free, as before the first keyboard file
    // Without keybd the allocations end at 460, so this area has room for exactly 128 more
    // sectors, and the later one-sector file gets NoSpace.
    auto v = mounted(h, 1000, 460 + 128);
    ASSERT_EQ(ZxpfsPlaceEntry(&v, 27, "keybd", 128), ZxpfsStatus::Ok);
    const ZxpfsLocation where = ZxpfsFindFile(&v, "keybd", -1, false, true);
    ASSERT_EQ(where.status, ZxpfsStatus::Ok);
    EXPECT_EQ(where.sector, 1000u + 460);
    EXPECT_EQ(where.sectorsAllocated, 128);
    EXPECT_EQ(where.sectorsUsed, 0);
    EXPECT_EQ(ZxpfsValidate(v.header, v.areaSectors), ZxpfsStatus::Ok);

    EXPECT_EQ(ZxpfsSetSectorsUsed(&v, 27, 129), ZxpfsStatus::OutOfRange);
    ASSERT_EQ(ZxpfsSetSectorsUsed(&v, 27, 3), ZxpfsStatus::Ok);
    EXPECT_EQ(ZxpfsFindFile(&v, "keybd", -1, false, true).sectorsUsed, 3);

    EXPECT_EQ(ZxpfsPlaceEntry(&v, 27, "keybd", 1), ZxpfsStatus::SlotInUse);
    EXPECT_EQ(ZxpfsPlaceEntry(&v, 28, "extra", 1), ZxpfsStatus::NoSpace);
    EXPECT_EQ(ZxpfsPlaceEntry(&v, 0, "extra", 1), ZxpfsStatus::BadArgument);
    EXPECT_EQ(ZxpfsPlaceEntry(&v, 32, "extra", 1), ZxpfsStatus::BadArgument);
    EXPECT_EQ(ZxpfsSetSectorsUsed(&v, 4, 0), ZxpfsStatus::NotFound);
}

// The sum of the allocations is where a new file goes; a directory whose slot 0 or whose starts say
// otherwise must still not get the new file on top of the header or of a file.
TEST(Zxpfs, NewEntryNeverLandsOnTheHeaderOrAFile)
{
    std::vector<std::uint8_t> bare(kZxpfsHeaderSize, 0);
    std::memcpy(bare.data(), "ZXPFS", 5); // slot 0 allocates nothing
    auto v = mounted(bare, 0, 100);
    ASSERT_EQ(ZxpfsPlaceEntry(&v, 1, "first", 4), ZxpfsStatus::Ok);
    EXPECT_EQ(ZxpfsFindFile(&v, "first", -1, false, true).sector, kZxpfsHeaderSectors);

    auto h = defaultHeader();
    ZxpfsEntry users = ZxpfsReadEntry(h.data(), 8);
    // users now ends at 600 + 254 = 854 while the allocations still add up to 524. The new file is
    // expected behind the highest end, not at the sum.
    users.start = 600; // beyond the packed end of 524
    ZxpfsWriteEntry(h.data(), 8, users);
    auto moved = mounted(h, 0, 1000);
    ASSERT_EQ(ZxpfsPlaceEntry(&moved, 30, "extra", 10), ZxpfsStatus::Ok);
    EXPECT_EQ(ZxpfsFindFile(&moved, "extra", -1, false, true).sector, 600u + 254);
}

TEST(Zxpfs, StoredHeaderLoadsBackTheSame)
{
    MemoryDisk disk(1000);
    auto v = mounted(defaultHeader(), 300, 600);
    ASSERT_EQ(ZxpfsPlaceEntry(&v, 30, "extra", 10), ZxpfsStatus::Ok);
    ASSERT_EQ(ZxpfsStore(&disk, &v), ZxpfsStatus::Ok);
    ZxpfsVolume loaded{};
    ASSERT_EQ(ZxpfsLoad(&disk, &loaded, 300, 600), ZxpfsStatus::Ok);
    EXPECT_EQ(std::memcmp(loaded.header, v.header, kZxpfsHeaderSize), 0);
    // The entry placed before the store went behind the 524 default sectors, so it is found at 300
    // + 524 = 824 after the reload.
    EXPECT_EQ(ZxpfsFindFile(&loaded, "extra", -1, false, true).sector, 300u + 524);
}

} // namespace
} // namespace zxp::disk
