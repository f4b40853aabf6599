// The machine's drive-slot table: letters handed out once and kept, the table full, and a table
// the service cannot trust.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/service/DriveSlots.h"
#include "testing/ReadRest.h"
#include "testing/TestEnvironment.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;

TEST(DriveSlots, LettersAreKeptAcrossTablesAndNeverGivenTwice)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path file = env.root() / "drive-slots";
    DriveSlots slots(file);
    // Keys are device paths with any byte but NUL in them, line breaks too.
    const std::string a = "/dev/sda|gpt:0001", b = "/srv/my disk\n.img|mbr:12345678+1048576";
    EXPECT_EQ(slots.existingSlot(a), 0u) << "asking gives nothing out";
    EXPECT_EQ(slots.slotFor(a), 2u);
    EXPECT_EQ(slots.slotFor(b), 3u);
    EXPECT_EQ(slots.slotFor(a), 2u);
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));

    DriveSlots restarted(file);
    EXPECT_EQ(restarted.existingSlot(b), 3u);
    EXPECT_EQ(restarted.slotFor(b), 3u);

    std::set<std::uint32_t> given = {2, 3};
    for (int i = 0; i < 22; ++i)
        EXPECT_TRUE(given.insert(restarted.slotFor("/dev/x|" + std::to_string(i))).second) << i;
    EXPECT_EQ(given.size(), 24u);
    EXPECT_EQ(*given.rbegin(), 25u);
    EXPECT_EQ(restarted.slotFor("/dev/one-too-many"), 0u) << "C..Z are all taken";
    EXPECT_EQ(restarted.slotFor(a), 2u);
}

// The table as the reader takes it; nothing when the reader refuses it.
std::optional<diskmodel::DriveSlotMap> readerView(const fs::path& file)
{
    diskmodel::DriveSlotMap slots;
    if (!diskmodel::loadDriveSlots(file, slots))
        return std::nullopt;
    return slots;
}

std::string line(char letter, const std::string& name)
{
    return diskmodel::formatDriveSlots({{static_cast<std::uint32_t>(letter - 'A'), name}});
}

// A table its readers refuse, damaged or written past the size they accept (as four 8 KiB mount
// names made it once), keeps what can be taken of it, is written back so that they accept it again,
// and the letters it no longer holds are given again.
TEST(DriveSlots, ATableItsReadersRefuseIsMendedAndGivesLettersAgain)
{
    zxp::testing::ScopedTestEnvironment env;
    const std::string host = "/dev/sda|gpt:0001", stick = "rm:fs:1234-ABCD";
    const std::string longName = "vd:1000:" + std::string(8192, 'n');
    std::string tooLarge = line('C', host);
    for (const char letter : {'D', 'E', 'F', 'G'})
        tooLarge += line(letter, longName + letter);
    tooLarge += line('H', stick);
    // Larger than any table a service ever wrote, whatever its lines.
    std::string huge = line('C', host);
    while (huge.size() <= (3u << 19))
        huge += line('E', "/");
    const struct
    {
        const char* what;
        std::string text;
        diskmodel::DriveSlotMap kept;
        std::uint32_t next; // the slot a new volume gets
    } cases[] = {
        {"one letter twice", line('C', "/") + line('C', "."), {{2, "/"}}, 3},
        {"a letter outside C..Z", "A 2f\n" + line('D', host), {{3, host}}, 2},
        {"a name that is not hex", "C 2g\n" + line('D', host), {{3, host}}, 2},
        {"no separator", "C2f\n", {}, 2},
        {"no table at all", std::string(70000, 'x'), {}, 2},
        {"mount names past the size",
         tooLarge,
         {{2, host}, {4, longName + 'E'}, {5, longName + 'F'}, {6, longName + 'G'}, {7, stick}},
         3},
        {"past any table", huge, {}, 2},
    };
    for (const auto& c : cases) {
        const fs::path file = env.root() / "drive-slots";
        std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
        ASSERT_EQ(readerView(file), std::nullopt) << c.what << ": the fixture is a table the readers refuse";
        DriveSlots slots(file);
        std::uint32_t hostSlot = 0;
        for (const auto& [slot, name] : c.kept)
            hostSlot = name == host ? slot : hostSlot;
        EXPECT_EQ(slots.existingSlot(host), hostSlot) << c.what;
        EXPECT_EQ(readerView(file), std::optional(c.kept)) << c.what << ": written back as the readers take it";
        EXPECT_EQ(slots.slotFor("/dev/sdb|gpt:2"), c.next) << c.what;
        auto after = c.kept;
        after[c.next] = "/dev/sdb|gpt:2";
        EXPECT_EQ(readerView(file), std::optional(after)) << c.what;
    }
    // A link in the table's place is not followed, nor replaced: nothing is handed out.
    const fs::path target = env.root() / "elsewhere";
    std::ofstream(target) << "C 2f\n";
    const fs::path link = env.root() / "linked-slots";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    DriveSlots linked(link);
    EXPECT_EQ(linked.slotFor("/"), 0u);
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream back(target);
    EXPECT_EQ(zxp::testing::readRest(back), "C 2f\n");
}

// A table the readers would refuse is never written: the claim that would make it gets nothing.
TEST(DriveSlots, NoTableIsWrittenThatItsReadersRefuse)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path file = env.root() / "drive-slots";
    DriveSlots slots(file);
    ASSERT_EQ(slots.slotFor("/dev/sda|gpt:1"), 2u);
    EXPECT_EQ(slots.slotFor(std::string(diskmodel::kMaxDriveSlotTable / 2, 'x')), 0u);
    EXPECT_EQ(readerView(file), std::optional(diskmodel::DriveSlotMap{{2, "/dev/sda|gpt:1"}}));
    EXPECT_EQ(slots.slotFor("/dev/sdb|gpt:1"), 3u) << "the table still gives letters";
}

// One account's mounts hold at most their share, under keys of one length whatever the name, and
// nothing of another account's.
TEST(DriveSlots, AnAccountHoldsItsShareOfLettersAndNoMore)
{
    zxp::testing::ScopedTestEnvironment env;
    const fs::path file = env.root() / "drive-slots";
    DriveSlots slots(file);
    const auto claim = [&](uid_t uid, const std::string& name) {
        const std::vector<std::uint8_t> bytes(name.begin(), name.end());
        return slots.claim(mountSlotKey(uid, bytes), 0, 3, SlotQuota{mountSlotHolder(uid), kMountSlotsPerAccount});
    };
    std::set<std::uint32_t> given;
    for (std::size_t i = 0; i < kMountSlotsPerAccount; ++i) {
        // The longest name a caller may send, and short ones.
        const std::string name = i == 0 ? std::string(8192, 'n') : std::to_string(i);
        const std::uint32_t slot = claim(1000, name);
        EXPECT_TRUE(slot >= 3 && given.insert(slot).second) << i;
        EXPECT_EQ(claim(1000, name), slot) << "a mount that holds a letter keeps it";
    }
    EXPECT_EQ(claim(1000, "one more"), 0u);
    // Accounts whose numbers begin with the other's each hold their own share.
    EXPECT_NE(claim(100, "one more"), 0u);
    EXPECT_NE(claim(10000, "one more"), 0u);
    EXPECT_NE(claim(1001, "1"), 0u);
    const auto table = readerView(file);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size(), kMountSlotsPerAccount + 3);
    for (const auto& [slot, key] : *table)
        EXPECT_EQ(key.size() - key.find(':', 3), 1u + 64) << key;
    // A letter given back makes room for the next.
    const std::vector<std::uint8_t> three{'3'};
    ASSERT_EQ(slots.releaseAll([&](const std::string& key) { return key == mountSlotKey(1000, three); }), 1u);
    EXPECT_NE(claim(1000, "one more"), 0u);
}

} // namespace
} // namespace zxp::service
