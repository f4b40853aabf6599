/*
 * Builds the disk database over image files and checks its records, the sectors it writes and the
 * description made from it. One template image is made for the suite. A case copies it with
 * prepare, edits raw sectors to set up its situation, calls build and then looks at the result.
 * The edits must come before build, since the records show what was on the disk when it ran. Cases
 * are skipped where sgdisk or mformat is missing.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/preboot/core/Describe.h"
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/host/HostFirmware.h"
#include "disk/preboot/testing/PreparedImage.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/StatusBlock.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {
namespace {

using Sector = std::vector<std::uint8_t>;

// The static members hold the template shared by all cases; the others belong to one case and are
// made anew for it. prepare and build may be called repeatedly inside a case, and each call
// replaces what the one before it left.
class DiskDatabaseTest : public ::testing::Test
{
protected:
    // sgdisk flushes what it writes, so the image is made once and copied for each case.
    static void SetUpTestSuite()
    {
        // Leaving early keeps s_made false; the skip itself is done in SetUp, where it applies to
        // the single case.
        for (const char* tool : {"sgdisk", "mformat"})
            if (!testing::ToolAvailable(tool))
                return;
        s_templateFolder = std::filesystem::temp_directory_path() / ("zxbtdb-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_templateFolder);
        std::string error;
        s_made = testing::MakePreparedImage(s_templateFolder / "template.img", 0, 0, &s_template, &error);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_templateFolder); }

    void SetUp() override
    {
        // A missing tool skips the case, but an image that could not be made with both tools
        // present fails it.
        for (const char* tool : {"sgdisk", "mformat"})
            if (!testing::ToolAvailable(tool))
                GTEST_SKIP() << "missing: " << tool;
        ASSERT_TRUE(s_made);
        // The test's name is part of the folder, so cases run in separate processes or side by
        // side do not share an image.
        m_folder =
            std::filesystem::temp_directory_path() / ("zxbtdb-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Answers a fresh copy of the template whose first status entry has the given front and bits.
    // The file name is the same each time, so an image from an earlier call in the same case then
    // describes the new file.
    testing::PreparedImage prepare(std::uint64_t front, std::uint8_t bits)
    {
        testing::PreparedImage image = s_template;
        // The copied description must point at the new file before any sector is read or written,
        // or the edits would land in the template.
        image.esp.path = m_folder / "disk.img";
        std::filesystem::copy_file(s_template.esp.path, image.esp.path,
                                   std::filesystem::copy_options::overwrite_existing);
        Sector status = image.ReadSector(image.FileLba("statblk"));
        std::uint8_t* entry = status.data() + disk::statblk::kGptEntries;
        zxp::storeLe64(entry + 32, front);
        entry[40] = bits;
        image.WriteSector(image.FileLba("statblk"), status);
        return image;
    }

    static inline std::filesystem::path s_templateFolder;
    static inline testing::PreparedImage s_template;
    static inline bool s_made = false;

    // Builds the database over the image; the firmware stays alive for boot-log writes.
    const DiskDatabase& build(const testing::PreparedImage& image, bool readOnly = false)
    {
        // The reference answered points into m_db, so it is no longer valid after the next build.
        m_firmware = std::make_unique<host::HostFirmware>();
        // The second argument is whether the disk may be written, the opposite of readOnly.
        EXPECT_TRUE(m_firmware->AddDisk(image.esp.path, !readOnly));
        m_db = std::make_unique<DiskDatabase>();
        EXPECT_EQ(BuildDiskDatabase(*m_firmware, m_db.get(), readOnly), kSuccess);
        return *m_db;
    }

    // Finds the data partition on disk 0 by its GUID. It needs an earlier build and gives null
    // when there is no match, so cases check for null before using it.
    const PartitionRecord* data(const testing::PreparedImage& image) { return FindPartition(*m_db, 0, image.dataGuid); }

    std::filesystem::path m_folder;
    std::unique_ptr<host::HostFirmware> m_firmware;
    std::unique_ptr<DiskDatabase> m_db;
};

TEST_F(DiskDatabaseTest, ReadsAPreparedDisk)
{
    // Front 0 with the encrypted bit: the bit alone has to mark the partition as filtered.
    const auto image = prepare(0, disk::statblk::kGptBitEncrypted);
    const DiskDatabase& db = build(image);
    // The whole disk only: the partition handles of the same disk add no records of their own.
    ASSERT_EQ(db.diskCount, 1u);
    const DiskRecord& disk = db.disks[0];
    EXPECT_TRUE(disk.gpt);
    EXPECT_EQ(disk.partitionCount, 2u);
    EXPECT_TRUE(disk.loaderPresent);
    EXPECT_EQ(disk.loaderLba, image.loaderLba);
    EXPECT_EQ(disk.fsLba, image.fsLba);
    EXPECT_EQ(disk.flags, kDiskFsMounted | kDiskSystem);
    // Every preboot file is looked up by name in the image and compared with the address in the
    // record.
    for (int f = 0; f < static_cast<int>(PrebootFileId::Count); ++f)
        EXPECT_EQ(disk.files[f].lba, image.FileLba(PrebootFileName(static_cast<PrebootFileId>(f))))
            << PrebootFileName(static_cast<PrebootFileId>(f));
    const PartitionRecord* p = data(image);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstLba, image.dataFirst);
    // endLba is the last sector itself, not the one after it.
    EXPECT_EQ(p->endLba, image.dataLast);
    // Counted from 0, so this is the second entry, behind the ESP.
    EXPECT_EQ(p->gptIndex, 1u);
    EXPECT_EQ(p->flags, kPartitionFiltered);
    EXPECT_EQ(p->statusKind, StatusEntryKind::Gpt);
    EXPECT_EQ(db.partitions[disk.firstPartition].flags, 0u); // the ESP
}

TEST_F(DiskDatabaseTest, WhichStatusEntriesFilter)
{
    // A front other than 0, the operation bit or the encrypted bit is each enough on its own. An
    // entry with none of them, or with 0x08 alone, leaves the partition unfiltered.
    const struct
    {
        std::uint64_t front;
        std::uint8_t bits;
        bool filtered;
    } cases[] = {
        {0, 0, false}, {0, disk::statblk::kGptBitOperation, true},                   // converting, nothing written yet
        {1, 0, true},  {0, disk::statblk::kGptBitEncrypted, true}, {0, 0x08, false}, // a problem alone is no ciphertext
    };
    for (const auto& c : cases) {
        const auto image = prepare(c.front, c.bits);
        build(image);
        ASSERT_NE(data(image), nullptr);
        EXPECT_EQ((data(image)->flags & kPartitionFiltered) != 0, c.filtered) << c.front << " " << int(c.bits);
    }
}

// Only eleven entries fit before the block's mode byte; an identifier where a twelfth would start
// is not an entry.
TEST_F(DiskDatabaseTest, NoTwelfthStatusEntry)
{
    const auto image = prepare(0, 0);
    Sector status = image.ReadSector(image.FileLba("statblk"));
    // The regular entry is cleared so that the GUID stands nowhere but in the false twelfth place.
    std::memset(status.data() + disk::statblk::kGptEntries, 0, disk::statblk::kGptEntrySize);
    std::uint8_t* twelfth = status.data() + disk::statblk::kGptEntries + 11 * disk::statblk::kGptEntrySize;
    std::memcpy(twelfth, image.dataGuid, 16);
    // A front other than 0 would make the partition filtered if this place were read as an entry,
    // so the zero flags at the end show that it was not.
    zxp::storeLe64(twelfth + 32, image.dataFirst + 5);
    image.WriteSector(image.FileLba("statblk"), status);
    build(image);
    ASSERT_NE(data(image), nullptr);
    EXPECT_EQ(data(image)->flags, 0u);
}

// An MBR disk's ZXSB block numbers primaries by table slot and has no identifiers; read as ZXGS its
// 37-byte entries would be garbage.
TEST_F(DiskDatabaseTest, MbrDiskMatchesItsZxsbEntryBySlot)
{
    const auto image = prepare(0, 0);
    Sector sector0 = image.ReadSector(0);
    // Clears all four 16-byte table entries, the one that protects the GPT included.
    std::memset(sector0.data() + 446, 0, 64);
    std::uint8_t* second = sector0.data() + 446 + 16; // slot 2: the data partition
    second[4] = 0x07;
    zxp::storeLe32(second + 8, static_cast<std::uint32_t>(image.dataFirst));
    // Both ends belong to the partition, hence the 1 added for the sector count.
    zxp::storeLe32(second + 12, static_cast<std::uint32_t>(image.dataLast - image.dataFirst + 1));
    // Slots 1 and 3 stay empty. Numbers 2 and 4 can then come only from the slot, since counting
    // the partitions found would give 1 and 2.
    std::uint8_t* fourth = sector0.data() + 446 + 48; // slot 4: a small FAT partition
    fourth[4] = 0x0C;
    zxp::storeLe32(fourth + 8, 2048);
    zxp::storeLe32(fourth + 12, 1024);
    zxp::storeLe32(sector0.data() + 440, 0xCAFEF00D);
    image.WriteSector(0, sector0);
    image.WriteSector(1, Sector(512, 0)); // no GPT header any more

    Sector status(512, 0);
    std::memcpy(status.data(), "ZXSB", 4);
    // The entry is indexed by slot number itself, with no 1 taken off, so slot 2 lies two entry
    // sizes in.
    std::uint8_t* entry2 = status.data() + disk::statblk::kMbrEntries + 2 * disk::statblk::kMbrEntrySize;
    zxp::storeLe64(entry2, image.dataFirst);
    // The front is 100 sectors into the partition and the operation flag is set below.
    zxp::storeLe64(entry2 + 16, image.dataFirst + 100);
    zxp::storeLe16(entry2 + 34, disk::kRegionOperation);
    image.WriteSector(image.FileLba("statblk"), status);

    const DiskDatabase& db = build(image);
    ASSERT_EQ(db.diskCount, 1u);
    EXPECT_FALSE(db.disks[0].gpt);
    EXPECT_EQ(zxp::loadLe32(db.disks[0].id), 0xCAFEF00Du);
    ASSERT_EQ(db.disks[0].partitionCount, 2u);
    const PartitionRecord& dataPart = db.partitions[0];
    const PartitionRecord& fat = db.partitions[1];
    // The slot number and the identifier differ on purpose: this is slot 2 but the first partition
    // found.
    EXPECT_EQ(dataPart.mbrNumber, 2u);
    EXPECT_EQ(zxp::loadLe32(dataPart.id), 1u); // the counting number
    EXPECT_EQ(dataPart.flags, kPartitionFiltered);
    EXPECT_EQ(dataPart.statusKind, StatusEntryKind::Mbr);
    EXPECT_EQ(dataPart.statusEntry, 2u);
    EXPECT_EQ(fat.mbrNumber, 4u);
    // Slot 4 has nothing in the status block, so the FAT partition must stay unfiltered.
    EXPECT_EQ(fat.flags, 0u);
}

TEST_F(DiskDatabaseTest, GptArraysTheHeaderCannotDescribeGiveNoPartitions)
{
    // 2048 entries of 128 bytes are 256 KiB, twice the limit. 0x2000000 times 256 is 2^33, which
    // becomes 0 in 32 bits and would pass a size check made after the multiplication.
    const struct
    {
        const char* name;
        std::uint32_t count;
        std::uint32_t size;
    } cases[] = {{"entry size 64", 128, 64},
                 {"entry size not a multiple of 8", 128, 132},
                 {"array over 128 KiB", 2048, 128},
                 {"count times size overflowing 32 bits", 0x2000000, 256}};
    for (const auto& c : cases) {
        const auto image = prepare(0, 0);
        Sector header = image.ReadSector(1);
        // Offsets 80 and 84 of the GPT header are the entry count and the entry size.
        zxp::storeLe32(header.data() + 80, c.count);
        zxp::storeLe32(header.data() + 84, c.size);
        image.WriteSector(1, header);
        const DiskDatabase& db = build(image);
        ASSERT_EQ(db.diskCount, 1u) << c.name;
        EXPECT_EQ(db.disks[0].partitionCount, 0u) << c.name;
        // The loader is found through sector 0, so a bad partition array must not hide it.
        EXPECT_TRUE(db.disks[0].loaderPresent) << c.name;
    }
}

TEST_F(DiskDatabaseTest, DiskWithoutLoaderMarkStillHasPartitions)
{
    // The front of 1 would mark the partition as filtered if the status block were still used.
    // Without the loader mark it must not be, which the last check confirms.
    const auto image = prepare(1, 0);
    Sector sector0 = image.ReadSector(0);
    // One changed character at the end of the mark is enough to make it unknown.
    std::memcpy(sector0.data() + 2, "Zentrox-", 8);
    image.WriteSector(0, sector0);
    const DiskDatabase& db = build(image);
    EXPECT_FALSE(db.disks[0].loaderPresent);
    EXPECT_EQ(db.disks[0].flags, 0u);
    ASSERT_NE(data(image), nullptr);
    EXPECT_EQ(data(image)->flags, 0u);
}

TEST_F(DiskDatabaseTest, KeyboardFileMatchesOnlyTheZeroPaddedName)
{
    // One name has a letter too many. The other ends properly but has a stray byte behind its
    // zero, so a comparison that stops at the first zero would wrongly accept it.
    for (const char* stored : {"keybdx\0\0", "keybd\0Z\0"}) {
        const auto image = prepare(0, 0);
        Sector directory = image.ReadSector(image.fsLba + 1);
        // Directory entries are 32 bytes, so entry 27 begins at byte 864. That is byte 352 of the
        // second sector, the one read here.
        std::memcpy(directory.data() + 27 * 32 - 512, stored, 8);
        image.WriteSector(image.fsLba + 1, directory);
        const DiskDatabase& db = build(image);
        // An address of 0 means the file was not found. The boot log checked next shows that the
        // rest of the directory still reads.
        EXPECT_EQ(db.disks[0].files[static_cast<int>(PrebootFileId::Keyboard)].lba, 0u) << stored;
        EXPECT_NE(db.disks[0].files[static_cast<int>(PrebootFileId::BootLog)].lba, 0u);
    }
}

TEST_F(DiskDatabaseTest, UnmarkedBootLogIsRepairedUnlessReadOnly)
{
    const auto image = prepare(0, 0);
    const std::uint64_t log = image.FileLba("zxbrlog");
    // A zeroed header has neither mark nor signature.
    image.WriteSector(log, Sector(512, 0));
    build(image, true);
    // The read-only build has to leave the sector as it was, although it sees the same unmarked
    // log.
    EXPECT_EQ(image.ReadSector(log), Sector(512, 0));
    build(image);
    Sector header = image.ReadSector(log);
    // The whole first word: the readers of the copied log (driver host, system report) want it.
    EXPECT_EQ(zxp::loadLe32(header.data()), 0xFFFFFFFFu);
    // The next slot is 1 and not 0, because slot 0 is the header's own place.
    EXPECT_EQ(zxp::loadLe32(header.data() + 12), 1u);
    EXPECT_EQ(zxp::loadLe32(header.data() + 16), kBootLogSignature);

    // A log marked by its first byte alone gets the whole word and keeps its next slot.
    header[1] = header[2] = header[3] = 0;
    zxp::storeLe32(header.data() + 12, 5);
    image.WriteSector(log, header);
    build(image);
    header = image.ReadSector(log);
    EXPECT_EQ(zxp::loadLe32(header.data()), 0xFFFFFFFFu);
    EXPECT_EQ(zxp::loadLe32(header.data() + 12), 5u);
}

TEST_F(DiskDatabaseTest, BootLogSlotsStayInsideTheFile)
{
    // 64 sectors hold 1024 slots, but the log wraps at 800; an out-of-range stored slot counts as 1.
    const struct
    {
        std::uint32_t stored;
        std::uint32_t written;
        std::uint32_t next;
    } cases[] = {{5, 5, 6}, {799, 799, 1}, {800, 1, 2}, {5000, 1, 2}, {0, 1, 2}};
    for (const auto& c : cases) {
        const auto image = prepare(0, 0);
        const std::uint64_t log = image.FileLba("zxbrlog");
        Sector header = image.ReadSector(log);
        zxp::storeLe32(header.data() + 12, c.stored);
        image.WriteSector(log, header);
        const DiskDatabase& db = build(image);
        // Fixed so that the date fields checked below are known.
        m_firmware->SetTime(Time{2026, 12, 14, 8, 30, 15, 0});
        const std::uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        ASSERT_EQ(WriteBootLogEntry(*m_firmware, db.disks[0], 9, 1, data, sizeof data), kSuccess);
        const Sector after = image.ReadSector(log);
        EXPECT_EQ(after[0], 0xFF) << c.stored;
        EXPECT_EQ(zxp::loadLe32(after.data() + 12), c.next) << c.stored;
        // A sector holds 16 slots of 32 bytes: slot 799 is in sector 49 of the log, at byte 15 *
        // 32 = 480.
        const Sector slotSector = image.ReadSector(log + c.written / 16);
        const std::uint8_t* e = slotSector.data() + (c.written % 16) * 32;
        EXPECT_EQ(e[0], 9) << c.stored;
        EXPECT_EQ(e[3], 1);
        // The year 2026 is stored as 26; the month and the seconds are checked after it.
        EXPECT_EQ(zxp::loadLe16(e + 4), 26);
        EXPECT_EQ(e[6], 12);
        EXPECT_EQ(e[10], 15);
        // The bytes DE AD BE EF are copied in order, and a little-endian load of them reads as
        // EFBEADDE.
        EXPECT_EQ(zxp::loadLe32(e + 12), 0xEFBEADDEu);
    }
    // Stored 17 is outside a log of one sector, so it counts as 1.
    EXPECT_EQ(BootLogNextSlot(17, 1), 1u); // one sector holds slots 0 to 15
}

// The description shows the clear part of every user block, names made printable, and nothing of
// slots that hold no block.
TEST_F(DiskDatabaseTest, DescriptionListsTheUsers)
{
    namespace ub = disk::userblock;
    const auto image = prepare(0, 0);
    const std::uint64_t users = image.FileLba("users");
    // The buffer is used for both users. Type, flags and attempts left are set once and carry over
    // to the second, where only the name changes.
    Sector block(512, 0);
    zxp::storeLe32(block.data(), ub::kMagic);
    std::memcpy(block.data() + ub::kName, "admin", 5);
    zxp::storeLe32(block.data() + ub::kType, ub::kTypeSingleSignOn);
    zxp::storeLe32(block.data() + ub::kFlags, ub::kFlagCurrentFormat | ub::kFlagCountFailures);
    block[ub::kFailuresLeft] = 3;
    image.WriteSector(users + 2, block);
    // Two unprintable bytes, each expected to come out as a question mark. The rest of the field
    // is filled to its end with no zero, so the reader must stop at the field's length.
    std::memcpy(block.data() + ub::kName, "n\x01\x7F", 3);
    std::memset(block.data() + ub::kName + 3, 'z', ub::kNameLength - 3);
    image.WriteSector(users + 253, block);
    // Filler that does not start with the magic number, so slot 5 must be missing from the list.
    image.WriteSector(users + 5, Sector(512, 0x5A));
    const DiskDatabase& db = build(image, true);
    std::vector<std::string> lines;
    DescribeBootEnvironment(
        *m_firmware, db, nullptr,
        [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &lines);
    std::vector<std::string> userLines;
    for (const std::string& line : lines)
        if (line.rfind("  user", 0) == 0)
            userLines.push_back(line);
    EXPECT_EQ(userLines, (std::vector<std::string>{
                             "  user   2: \"admin\" type 4 flags 000000A0 attempts left 3",
                             "  user 253: \"n??zzzzzzzzzzzzzzzzz\" type 4 flags 000000A0 attempts left 3",
                             "  users: 2",
                         }));
}

} // namespace
} // namespace zxp::boot
