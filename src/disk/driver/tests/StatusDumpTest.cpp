/*
 * Builds raw status blocks in memory, patches single bytes at fixed offsets and compares the text
 * that the dump functions make of them. Single entries are compared in full or by a fragment,
 * while whole blocks are checked by their opening text and by how often a heading turns up. Only
 * the region table is dumped from a fixture's disk, which first takes over such a block.
 */
#include "disk/driver/StatusDump.h"
#include "disk/driver/tests/DiskFixture.h"

namespace zxp::fde {
namespace {

using namespace test;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(StatusDump, AnMbrEntryListsEveryFieldAndBit)
{
    std::vector<std::uint8_t> block =
        mbrStatusBlock(kModeMbrPartitions, 0x5, {{0, 0, 0, 0}, {2048, 100000, 5000, 0x01 | 0x02 | 0x80}});
    // The entries start after a 16-byte header and take 37 bytes each, so this is the second one,
    // the entry starting at 2048.
    const std::uint8_t* entry = block.data() + 16 + 37;
    zxp::storeLe64(block.data() + 16 + 37 + 24, 4096);
    // Byte 35 comes out as ResvBits 0012, apart from the flags 0x83, whose bits 0, 1 and 7 print
    // as Encrypted, Bootable and Log.
    block[16 + 37 + 35] = 0x12;
    const std::string text = FormatMbrEntry(entry);
    EXPECT_EQ(text, "Partition Block:\n"
                    "      Start Sector: 2048\n"
                    "     Total Sectors: 100000\n"
                    "      Last Written: 5000\n"
                    "    Current Sector: 4096\n"
                    "          Reserved: 0000\n"
                    "    Bits:\n"
                    "        Encrypted: 1\n"
                    "         Bootable: 1\n"
                    "\t\t Container: 0\n"
                    "\t\t\t    Op: 0\n"
                    "\t\t IsCurrent: 0\n"
                    "\t\t       Prb: 0\n"
                    "\t\t     Unsup: 0\n"
                    "\t\t\t   Log: 1\n"
                    "\t\t  ResvBits: 0012\n"
                    "\tResv: 00\n");
}

TEST(StatusDump, MbrBlocksShowTheEntriesOfTheirMode)
{
    const std::vector<std::uint8_t> partitions =
        mbrStatusBlock(kModeMbrPartitions, 0x1, {}, {{1, 2, 63, 1}, {9, 8, 63, 0}});
    const std::string p = FormatMbrStatusBlock(partitions.data());
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(p.rfind("Status Block:\n       Magic: 4253585A\n        Size: 0200\n     Version: 1.1\n", 0), 0u);
    // No partition was passed in, so empty slots are printed as well.
    EXPECT_EQ(count(p, "Partition Block:"), 5u);
    EXPECT_EQ(count(p, "     Entry "), 4u);
    EXPECT_EQ(count(p, "LogicalEntry "), 2u);
    EXPECT_NE(p.find("LogicalEntry 1:\n     ExtPartOff: 9\n LogVolTotalSec: 8\n      LogVolOff: 63\n"),
              std::string::npos);

    const std::vector<std::uint8_t> whole = mbrStatusBlock(kModeMbrWholeDisk, 0x1, {});
    const std::string w = FormatMbrStatusBlock(whole.data());
    EXPECT_NE(w.find("    Whole Disk Mode:\n    Disk Entry:\n"), std::string::npos);
    EXPECT_NE(w.find("    Temp Entry:\n"), std::string::npos);
    EXPECT_EQ(count(w, "Partition Block:"), 2u);

    // A count from a hostile disk never reaches past the ten logical slots.
    std::vector<std::uint8_t> hostile = whole;
    // The block is a whole-disk one, so the logical entries are listed in that mode too; 65535 is
    // cut to 10.
    zxp::storeLe16(hostile.data() + statblk::kMbrLogicalCount, 0xFFFF);
    EXPECT_EQ(count(FormatMbrStatusBlock(hostile.data()), "LogicalEntry "), 10u);
}

TEST(StatusDump, GptBlocksShowTheirModeAndAZeroCountMeansAllEleven)
{
    const struct
    {
        std::uint32_t mode;
        std::uint8_t entries;
        const char* heading;
        std::size_t blocks;
    } cases[] = {
        {kModeGptWholeDisk, 3, "    Whole Disk Mode:\n    Disk Entry:\n", 1},
        {kModeGptPartitions, 3, "Partition Mode:\n", 3},
        {kModeGptWholeByPartitions, 0, "    Whole Disk Mode [SMART]:\n", 11},
        {kModeGptPartitions, 200, "Partition Mode:\n", 11},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> block = gptStatusBlock(c.mode, 0x4, {{64, 10, 10, 1}, {80, 10, 0, 0}, {90, 5, 0, 0}});
        // Byte 479 is the entry count: 3 gives three blocks in partition mode, 0 and 200 both give
        // eleven, and whole-disk mode prints one whatever it says.
        block[479] = c.entries;
        const std::string text = FormatGptStatusBlock(block.data());
        EXPECT_EQ(text.rfind("Status Block [GPT]:\n", 0), 0u) << c.mode;
        EXPECT_NE(text.find(c.heading), std::string::npos) << c.mode;
        EXPECT_EQ(count(text, "Partition Block:"), c.blocks) << c.mode;
    }
    std::vector<std::uint8_t> block = gptStatusBlock(kModeGptWholeDisk, 0, {{64, 10, 10, 0x1F}});
    // The first three groups are stored little-endian, so 78 56 34 12 prints as 12345678; the last
    // eight bytes print in stored order.
    const std::uint8_t uuid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(block.data() + 16, uuid, 16);
    const std::string entry = FormatGptEntry(block.data() + 16);
    EXPECT_NE(entry.find("PartitionUUID: {12345678-1234-5678-0102-030405060708}\n \n      Start Sector: 64\n"),
              std::string::npos);
    EXPECT_NE(entry.find("\t\t     Unsup: 1\n\t\t  ResvBits: 0000\n"), std::string::npos);
}

TEST(StatusDump, TheRegionTableListsAllSixteenRegions)
{
    ProtectedDisk p;
    p.useStatusBlock(mbrStatusBlock(kModeMbrWholeDisk, 0x1, {{64, 4032, 1000, 1}}));
    const std::string text = FormatRegions(p.disk);
    // One entry was supplied, yet unused regions are listed too.
    EXPECT_EQ(count(text, "Entry: "), 16u);
    EXPECT_EQ(text.rfind("Entry: 0\n          StartSector: 64\n          TotalSector: 4032\n"
                         "    LastWrittenSector: 1000\n        CurrentSector: 0\n      ReservedSectors: 0\n"
                         "                Flags: 00000001\n",
                         0),
              0u);
}

} // namespace
} // namespace zxp::fde
