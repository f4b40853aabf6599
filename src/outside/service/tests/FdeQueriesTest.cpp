/*
 * Checks how the fde query functions turn driver records into results, using a scripted driver in
 * place of a real one. A test sets fields on FakeDriver, calls a query through FakeControl, then
 * compares the decoded output and, in places, the request codes or disk numbers the driver logged.
 * The last test swaps in its own FdeControl to make the transport itself fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "outside/service/FdeQueries.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/tests/FakeDriver.h"

namespace zxp::service {
namespace {

using testing::FakeControl;
using testing::FakeDriver;
using testing::userBlock;

class FdeQueriesTest : public ::testing::Test
{
protected:
    // The control works on this same driver object, so fields a test sets later still show up in
    // its answers.
    FdeQueriesTest() : control(driver) {}
    FakeDriver driver;
    FakeControl control;
};

TEST_F(FdeQueriesTest, UserListHasOneEntryPerSlotBuiltFromTheClearBlock)
{
    driver.userLimit = 4;
    driver.blocks[0] = userBlock("admin", 0, 0xF0, 0xFF);
    // These arguments reappear in entry 2: the name at offset 4, 4 at offset 32, 0xF1 at 24 and 3
    // at 52.
    driver.blocks[2] = userBlock("twentycharactername!", 4, 0xF1, 3);
    driver.blocks[3] = userBlock("R4nd0m", 1, 0xF0, 0xFF);
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    // The room is 245 bytes and the list takes 12 + 4 * 58 = 244, so the result is sized by its
    // content and not by the room offered.
    ASSERT_EQ(fdeUserList(control, 4 * 58 + 13, list, needed), 0u);
    ASSERT_EQ(list.size(), 12u + 4 * 58);
    EXPECT_EQ(disk::loadLe32(list.data()), kUserListTag);
    EXPECT_EQ(disk::loadLe32(list.data() + 8), 4u);
    // Entries follow a 12-byte header at 58 bytes each; slot 2 starts at 12 + 116 = 128.
    auto entry = [&](int slot) { return list.data() + 12 + 58 * slot; };
    EXPECT_EQ(disk::loadLe32(entry(0)), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry(0) + 4)), "admin");
    EXPECT_EQ(entry(0)[52], 0xFF);
    EXPECT_EQ(entry(0)[53], 0);
    // A free slot is not in use but keeps its index.
    EXPECT_EQ(disk::loadLe32(entry(1)), 0u);
    EXPECT_EQ(entry(1)[53], 1);
    // A 20-byte name fills its field without a terminator; the flag word follows it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry(2) + 4), 20), "twentycharactername!");
    EXPECT_EQ(disk::loadLe32(entry(2) + 24), 0xF1u);
    EXPECT_EQ(disk::loadLe32(entry(2) + 28), 4u);
    EXPECT_EQ(disk::loadLe32(entry(2) + 32), 4u);
    EXPECT_EQ(entry(2)[52], 3);
    EXPECT_EQ(entry(2)[53], 2);
    EXPECT_EQ(disk::loadLe32(entry(3) + 32), 1u);
    // Every slot was read by its index, after the limit.
    EXPECT_EQ(driver.codes.front(), kFdeQuerySystem);
    // Four requests for a limit of 4: the free slot 1 is asked for as well.
    EXPECT_EQ(std::count(driver.codes.begin(), driver.codes.end(), kFdeUserAdmin), 4);
}

TEST_F(FdeQueriesTest, UserListThatDoesNotFitTellsTheRoomItNeeds)
{
    driver.userLimit = 10;
    std::vector<std::uint8_t> list;
    std::uint32_t needed = 0;
    EXPECT_EQ(fdeUserList(control, 100, list, needed), kInvalidParameter);
    EXPECT_EQ(needed, 12u + 10 * 58);
    EXPECT_TRUE(list.empty());
    // A limit beyond the users file is held to its slots.
    driver.userLimit = 100000;
    // Holding 100000 entries would take 5,800,012 bytes, more than the 1,048,576 offered, so
    // success here already shows that the limit was cut.
    EXPECT_EQ(fdeUserList(control, 1u << 20, list, needed), 0u);
    EXPECT_EQ(disk::loadLe32(list.data() + 8), kMaxUserSlots);
}

TEST_F(FdeQueriesTest, RecoveryStateIsZeroOnlyAfterARecoveryLogin)
{
    driver.loginFlags = 0x02;
    EXPECT_EQ(fdeRecoveryState(control), kAnsweredNo);
    // Differs from the value before only in bit 0, which is what turns the answer to 0.
    driver.loginFlags = 0x03;
    EXPECT_EQ(fdeRecoveryState(control), 0u);
    // The flags still say recovery, yet without the handover the query returns an error code,
    // distinct from both answers.
    driver.handover = false;
    EXPECT_EQ(fdeRecoveryState(control), 0xC0010008u);
}

TEST_F(FdeQueriesTest, ProgressNamesTheDisksThatAreNotTracked)
{
    struct Case
    {
        std::uint8_t kind;
        std::uint8_t second;
    };
    // Only `second` follows the layout kind: 6 and 1 give 0, 3 gives 3 and 255 gives 4. State and
    // counters must come through unchanged in each case.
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
    ASSERT_EQ(block.size(), 512u + 48 + 2 * 144);
    EXPECT_EQ(block[511], 0xFF);
    EXPECT_EQ(disk::loadLe32(block.data() + 512 + 4), 2u);
    // First byte of the second entry, at 512 + 48 + 144 = 704; a wrong header or entry size would
    // miss it.
    EXPECT_EQ(block[512 + 48 + 144], 0xA1);
    // More entries than the record can carry: nothing is handed on.
    driver.layoutEntries = 40;
    // Emptied first because the earlier call filled it; otherwise the check below could not tell
    // old bytes from new ones.
    block.clear();
    EXPECT_EQ(fdeDiskLayout(control, 1, length, block), kInvalidParameter);
    EXPECT_TRUE(block.empty());
}

TEST_F(FdeQueriesTest, SystemQueriesReadTheirFields)
{
    // Sixteen different bytes, 0x10 to 0x1F, so a shifted or reordered copy would not compare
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

TEST_F(FdeQueriesTest, ARecordTheHostDidNotTakeIsAFailureNotAnAnswer)
{
    // The host refuses at the transport: the preset result must not come back as success.
    class Refusing final : public FdeControl
    {
    public:
        FdeTransport send(FdeDevice, std::uint32_t, FdeRecord& record) override
        {
            // A query that looked at the result field alone would read this 0 as success; the
            // transport's failure has to win.
            record.putU32(kFdeResult, 0);
            return FdeTransport::Failed;
        }
    } refusing;
    std::uint32_t limit = 99;
    EXPECT_EQ(fdeUserLimit(refusing, limit), kDriverRequestFailed);
    // The caller's variable keeps its old value when the query fails.
    EXPECT_EQ(limit, 99u);
    EXPECT_EQ(fdeUninstallConditions(refusing), kDriverRequestFailed);
}

} // namespace
} // namespace zxp::service
