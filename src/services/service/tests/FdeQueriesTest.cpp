/*
 * Checks the functions that turn driver-host records into the service's own answers. Each test
 * sets fields of a FakeDriver, calls a query through FakeControl, and compares the output with
 * values placed at known offsets. Host results are expected to come through as they are, while a
 * transport failure has its own code. Many outputs start from a marker such as 99, so a value left
 * untouched on failure can be told from one that was written.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "clients/service/ServiceProtocol.h"
#include "services/service/FdeQueries.h"
#include "services/service/tests/FakeDriver.h"

namespace zxp::service {
namespace {

using testing::FakeControl;
using testing::FakeDriver;
using testing::userBlock;

// A fresh driver and control for each test, so the logged codes and disks hold only that test's
// requests. The driver is declared first and so outlives the control that refers to it.
class FdeQueriesTest : public ::testing::Test
{
protected:
    FdeQueriesTest() : control(driver) {}
    FakeDriver driver;
    FakeControl control;
};

TEST_F(FdeQueriesTest, UserListHasOneEntryPerSlotBuiltFromTheClearBlock)
{
    driver.userLimit = 4;
    driver.blocks[0] = userBlock("admin", 0, 0xF0, 0xFF);
    driver.blocks[2] = userBlock("twentycharactername!", 4, 0xF1, 3);
    driver.blocks[3] = userBlock("R4nd0m", 1, 0xF0, 0xFF);
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    // Four entries of 58 bytes after a 12-byte header need 244 bytes. The room offered is 245, and
    // the list must still come back with 244.
    ASSERT_EQ(fdeUserList(control, 4 * 58 + 13, list, needed), 0u);
    ASSERT_EQ(list.size(), 12u + 4 * 58);
    EXPECT_EQ(zxp::loadLe32(list.data()), kUserListTag);
    EXPECT_EQ(zxp::loadLe32(list.data() + 8), 4u);
    auto entry = [&](int slot) { return list.data() + 12 + 58 * slot; };
    EXPECT_EQ(zxp::loadLe32(entry(0)), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry(0) + 4)), "admin");
    EXPECT_EQ(entry(0)[52], 0xFF);
    EXPECT_EQ(entry(0)[53], 0);
    // A free slot is not in use but keeps its index.
    EXPECT_EQ(zxp::loadLe32(entry(1)), 0u);
    // Byte 53 holds the slot number, so a reader can name the slot even when the entry is free.
    EXPECT_EQ(entry(1)[53], 1);
    // A 20-byte name fills its field without a terminator; the flag word follows it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry(2) + 4), 20), "twentycharactername!");
    EXPECT_EQ(zxp::loadLe32(entry(2) + 24), 0xF1u);
    EXPECT_EQ(zxp::loadLe32(entry(2) + 28), 4u);
    EXPECT_EQ(zxp::loadLe32(entry(2) + 32), 4u);
    EXPECT_EQ(entry(2)[52], 3);
    EXPECT_EQ(entry(2)[53], 2);
    // In slot 2 the type and the user limit are both 4. Slot 3, with type 1, shows that offset 32
    // follows the type.
    EXPECT_EQ(zxp::loadLe32(entry(3) + 32), 1u);
    // Every slot was read by its index, after the limit.
    EXPECT_EQ(driver.codes.front(), fde::IOCTL_ZXPFDE_QUERYSYSTEM);
    // Exactly one read for each slot below the limit, free ones included, and none beyond it.
    EXPECT_EQ(std::count(driver.codes.begin(), driver.codes.end(), fde::IOCTL_ZXPFDE_USERADMIN), 4);
}

TEST_F(FdeQueriesTest, UserListThatDoesNotFitTellsTheRoomItNeeds)
{
    driver.userLimit = 10;
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    EXPECT_EQ(fdeUserList(control, 100, list, needed), fde::kResultOutOfRange);
    // 592 bytes for ten slots. The caller learns this figure although it gets no list, and can ask
    // again with enough room.
    EXPECT_EQ(needed, 12u + 10 * 58);
    EXPECT_TRUE(list.empty());
    // A limit beyond the users file is held to its slots.
    driver.userLimit = 100000;
    // The 100000 slots claimed would need about 5.8 million bytes, far more than the 1048576
    // offered, so success here already depends on the limit being cut.
    EXPECT_EQ(fdeUserList(control, 1u << 20, list, needed), 0u);
    EXPECT_EQ(zxp::loadLe32(list.data() + 8), kMaxUserSlots);
}

TEST_F(FdeQueriesTest, RecoveryStateIsZeroOnlyAfterARecoveryLogin)
{
    // 0x02 and 0x03 differ only in the lowest bit, so that bit alone decides. The other one set
    // does not count as a recovery login.
    driver.loginFlags = 0x02;
    EXPECT_EQ(fdeRecoveryState(control), codes::service::AnsweredNo);
    driver.loginFlags = 0x03;
    EXPECT_EQ(fdeRecoveryState(control), 0u);
    driver.handover = false;
    // Without a handover there is no yes or no to give, so the host's own result comes back.
    EXPECT_EQ(fdeRecoveryState(control), 0xC0010008u);
}

TEST_F(FdeQueriesTest, ProgressNamesTheDisksThatAreNotTracked)
{
    struct Case
    {
        std::uint8_t kind;
        std::uint8_t second;
    };
    // Layout kinds 6 and 1 are tracked and give 0, kind 3 gives 3 and kind 255 gives 4. State and
    // counters are reported alike for all four.
    for (const Case c : {Case{6, 0}, Case{1, 0}, Case{3, 3}, Case{255, 4}}) {
        driver.layoutKind = c.kind;
        FdeProgress progress;
        ASSERT_EQ(fdeQueryProgress(control, 5, progress), 0u);
        EXPECT_EQ(progress.second, c.second);
        EXPECT_EQ(progress.state, 1);
        EXPECT_EQ(progress.done, 100u);
        EXPECT_EQ(progress.total, 1000u);
    }
    EXPECT_EQ(driver.disks.back(), 5u);
}

TEST_F(FdeQueriesTest, LayoutBlockIsTheFirstSectorThenTheLayout)
{
    std::uint64_t length = 0;
    std::vector<std::uint8_t> block;
    ASSERT_EQ(fdeDiskLayout(control, 1, length, block), 0u);
    EXPECT_EQ(length, 1ull << 30);
    // The sector, the 48-byte layout header and two entries of 144 bytes make 848 bytes. The
    // second entry then starts at 512 + 48 + 144 = 704.
    ASSERT_EQ(block.size(), 512u + 48 + 2 * 144);
    EXPECT_EQ(block[511], 0xFF);
    EXPECT_EQ(zxp::loadLe32(block.data() + 512 + 4), 2u);
    EXPECT_EQ(block[512 + 48 + 144], 0xA1);
    // More entries than the record can carry: nothing is handed on.
    driver.layoutEntries = 40;
    // Emptied first, since the block still holds the earlier answer and the last check would
    // otherwise fail for the wrong reason.
    block.clear();
    EXPECT_EQ(fdeDiskLayout(control, 1, length, block), fde::kResultOutOfRange);
    EXPECT_TRUE(block.empty());
}

TEST_F(FdeQueriesTest, SystemQueriesReadTheirFields)
{
    // Sixteen different bytes, so a copy that is shifted or in another order does not compare
    // equal.
    for (std::uint8_t i = 0; i < 16; ++i)
        driver.guid[i] = static_cast<std::uint8_t>(0x10 + i);
    driver.legacyId = 0x1234;
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t legacy = 0;
    ASSERT_EQ(fdeWorkstationId(control, guid, legacy), 0u);
    EXPECT_EQ(guid, driver.guid);
    EXPECT_EQ(legacy, 0x1234u);

    std::uint32_t word = 0;
    ASSERT_EQ(fdeLoaderVersion(control, word), 0u);
    // The major number sits in the third byte of the word and the minor in the fourth: 1 and 5
    // give 0x05010000.
    EXPECT_EQ(word, (1u << 16) | (5u << 24));

    driver.bootDisk = 3;
    std::uint32_t disk = 0;
    ASSERT_EQ(fdeBootDisk(control, disk), 0u);
    EXPECT_EQ(disk, 3u);

    driver.statusBlock.fill(0x77);
    std::array<std::uint8_t, 512> status{};
    ASSERT_EQ(fdeStatusData(control, 2, status), 0u);
    EXPECT_EQ(status, driver.statusBlock);
    EXPECT_EQ(driver.disks.back(), 2u);
}

// Status blocks as the driver host writes them.
std::array<std::uint8_t, 512> gptBlock(std::uint32_t flags, std::uint32_t mode)
{
    // The tag at the start tells the two block kinds apart. Flags are at 8 in both, but the mode
    // is at 471 here and at 242 in the MBR block.
    std::array<std::uint8_t, 512> b{};
    std::copy_n("ZXGS", 4, b.begin());
    zxp::storeLe32(b.data() + 8, flags);
    zxp::storeLe32(b.data() + 471, mode);
    return b;
}

// Entries are 41 bytes apart from offset 16, with the state bits in the last byte. The 1000 makes
// the entry non-empty; one never set stays all zero.
void gptEntry(std::array<std::uint8_t, 512>& b, std::size_t i, std::uint8_t bits)
{
    zxp::storeLe64(b.data() + 16 + 41 * i + 24, 1000);
    b[16 + 41 * i + 40] = bits;
}

std::array<std::uint8_t, 512> mbrBlock(std::uint32_t flags, std::uint32_t mode)
{
    std::array<std::uint8_t, 512> b{};
    std::copy_n("ZXSB", 4, b.begin());
    zxp::storeLe32(b.data() + 8, flags);
    zxp::storeLe32(b.data() + 242, mode);
    return b;
}

// Entries are 37 bytes apart from offset 16, so entry 1 starts at 53. Entry 0 stands for the disk,
// and partitions count from 1.
void mbrEntry(std::array<std::uint8_t, 512>& b, std::size_t entry, std::uint8_t bits)
{
    zxp::storeLe64(b.data() + 16 + 37 * entry + 8, 1000);
    b[16 + 37 * entry + 34] = bits;
}

// Logical drives have a table of their own at 252 with 16-byte entries, and the 1000 is a 32-bit
// value here.
void mbrLogical(std::array<std::uint8_t, 512>& b, std::size_t k, std::uint8_t bits)
{
    zxp::storeLe32(b.data() + 252 + 16 * k + 4, 1000);
    b[252 + 16 * k + 10] = bits;
}

TEST_F(FdeQueriesTest, DriveStatusNamesTheEncryptedPartitionsOfEitherLayout)
{
    struct Case
    {
        const char* what;
        std::array<std::uint8_t, 512> block;
        std::uint32_t scheme;
        std::uint32_t word;
    };
    // Partition by partition, entry i gives bit i: entries 2 and 3 have the lowest state bit set
    // and make 0b1100, while entry 0 is clear.
    auto gptParts = gptBlock(0x1, 6);
    gptEntry(gptParts, 0, 0x00);
    gptEntry(gptParts, 2, 0x01);
    gptEntry(gptParts, 3, 0x03);
    // With the whole disk encrypted, flag 0x4 counts and not the entries' own bits, so entry 1 is
    // reported although its state is 0.
    auto gptWhole = gptBlock(0x4, 5);
    gptEntry(gptWhole, 0, 0x01);
    gptEntry(gptWhole, 1, 0x00);
    auto mbrParts = mbrBlock(0x4, 1);
    mbrEntry(mbrParts, 0, 0x00); // the disk entry is no partition
    mbrEntry(mbrParts, 1, 0x01);
    mbrEntry(mbrParts, 2, 0x00);
    // Logical drives follow the four primary partitions in the word, so logical drive 1 becomes
    // bit 4 + 1 = 5. Primary entry 1 becomes bit 0.
    mbrLogical(mbrParts, 1, 0x01);
    // Flag 0x1 without 0x4 on a whole disk means that it is not finished, so no partition is named
    // yet.
    auto mbrWholeConverting = mbrBlock(0x1, 0);
    mbrEntry(mbrWholeConverting, 1, 0x00);
    const Case cases[] = {
        {"GPT partitions", gptParts, 6, 0b1100},
        {"GPT whole disk, encrypted", gptWhole, 5, 0b11},
        {"MBR partitions and a logical drive", mbrParts, 1, (1u << 0) | (1u << 5)},
        {"MBR whole disk still encrypting", mbrWholeConverting, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.statusBlock = c.block;
        std::uint32_t scheme = 99, word = 99;
        ASSERT_EQ(fdeDriveScheme(control, 4, scheme), 0u);
        EXPECT_EQ(scheme, c.scheme);
        ASSERT_EQ(fdeDriveStatus(control, 4, word), 0u);
        EXPECT_EQ(word, c.word);
    }
    // A disk without full-disk encryption, and a block of neither kind, answer the same.
    driver.statusResult = fde::kResultNoStatusBlock;
    std::uint32_t scheme = 99;
    EXPECT_EQ(fdeDriveScheme(control, 4, scheme), fde::kResultNoStatusBlock);
    EXPECT_EQ(scheme, 99u);
    driver.statusResult = 0;
    // An all-zero block is read successfully but carries neither tag, and must end in the same
    // result as a disk without a block.
    driver.statusBlock.fill(0);
    EXPECT_EQ(fdeDriveScheme(control, 4, scheme), fde::kResultNoStatusBlock);
}

TEST_F(FdeQueriesTest, VolumeStatusGivesTheDiskAndThePartitionState)
{
    auto block = mbrBlock(0x1 | 0x4, 1);
    mbrEntry(block, 0, 0x00);
    mbrEntry(block, 1, 0x01);
    mbrEntry(block, 2, 0x08); // being encrypted now
    driver.statusBlock = block;
    struct Case
    {
        std::uint32_t partition;
        std::uint32_t result;
        std::uint32_t b;
    };
    // A partition is named by a single bit: 0x1 is entry 1 and 0x2 is entry 2, while 0x4 names an
    // empty entry and reports state 0. All bits set asks for the disk itself. Two bits, as in 0x3,
    // or none are out of range.
    for (const Case c : {Case{0xFFFFFFFF, 0, 0x00}, Case{0x1, 0, 0x01}, Case{0x2, 0, 0x08}, Case{0x4, 0, 0},
                         Case{0x3, fde::kResultOutOfRange, 0}, Case{0, fde::kResultOutOfRange, 0}}) {
        SCOPED_TRACE(c.partition);
        FdeVolumeStatus status;
        ASSERT_EQ(fdeVolumeStatus(control, 1, c.partition, status), c.result);
        if (c.result != 0)
            continue;
        // The first word is the block's flags, 0x1 | 0x4, and the third is its mode. Both belong
        // to the disk and are the same for each partition asked.
        EXPECT_EQ(status.a, 0x5u);
        EXPECT_EQ(status.b, c.b);
        EXPECT_EQ(status.c, 1u);
        EXPECT_EQ(status.d, 0u);
    }
    driver.statusResult = fde::kResultNoStatusBlock;
    FdeVolumeStatus status;
    EXPECT_EQ(fdeVolumeStatus(control, 1, 0xFFFFFFFF, status), fde::kResultNoStatusBlock);
    // The OR is zero only if all four words are, so one check covers the whole structure after a
    // failure.
    EXPECT_EQ(status.a | status.b | status.c | status.d, 0u);
}

TEST_F(FdeQueriesTest, RecoveryInfoAndWorkstationKeyComeFromTheSystemQueries)
{
    for (std::uint8_t i = 0; i < 64; ++i)
        driver.lastLogin[i] = i;
    std::array<std::uint8_t, 64> info{};
    ASSERT_EQ(fdeRecoveryInfo(control, info), 0u);
    EXPECT_EQ(info, driver.lastLogin);
    // Each byte holds its own index, so the last four, 0x3C to 0x3F, read as a little-endian word
    // give 0x3F3E3D3C.
    EXPECT_EQ(zxp::loadLe32(info.data() + 60), 0x3F3E3D3Cu); // the remaining uses

    driver.secret.fill(0xA5);
    SecureBuffer key;
    ASSERT_EQ(fdeWorkstationKey(control, key), 0u);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.data()[0], 0xA5);
    EXPECT_EQ(key.data()[31], 0xA5);
}

TEST_F(FdeQueriesTest, ARecordTheHostDidNotTakeIsAFailureNotAnAnswer)
{
    // The host refuses at the transport: the preset result must not come back as success.
    class Refusing final : public FdeControl
    {
    public:
        FdeTransport send(FdeDevice, std::uint32_t, fde::client::FdeRequest& record) override
        {
            // Writing a zero result makes the record look like a success, so only the transport's
            // return value can reveal the failure.
            record.setU32(fde::kRecordResult, 0);
            return FdeTransport::Failed;
        }
    } refusing;
    std::uint32_t limit = 99;
    EXPECT_EQ(fdeUserLimit(refusing, limit), codes::service::DriverRequestFailed);
    // The output must keep its marker: a caller that overlooks the error code does not get a
    // made-up limit.
    EXPECT_EQ(limit, 99u);
    EXPECT_EQ(fdeUninstallConditions(refusing, {}), codes::service::DriverRequestFailed);
}

} // namespace
} // namespace zxp::service
