// The machine's drive-slot table: letters handed out once and kept, the table full, and a table
// the service cannot trust.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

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

TEST(DriveSlots, ATableTheServiceCannotReadHandsOutNothing)
{
    zxp::testing::ScopedTestEnvironment env;
    const std::string damaged[] = {
        "C 2f\nC 2e\n",          // one letter twice
        "A 2f\n",                // outside C..Z
        "C 2g\n",                // not hex
        "C2f\n",                 // no separator
        std::string(70000, 'x'), // larger than any table the service writes
    };
    for (const std::string& text : damaged) {
        const fs::path file = env.root() / "drive-slots";
        std::ofstream(file, std::ios::trunc) << text;
        DriveSlots slots(file);
        EXPECT_EQ(slots.slotFor("/dev/sdb|gpt:1"), 0u) << text.substr(0, 10);
        std::ifstream back(file);
        EXPECT_EQ(zxp::testing::readRest(back), text) << "left as it was";
    }
    // A link in the table's place is not followed.
    const fs::path target = env.root() / "elsewhere";
    std::ofstream(target) << "C 2f\n";
    const fs::path link = env.root() / "linked-slots";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    DriveSlots linked(link);
    EXPECT_EQ(linked.slotFor("/"), 0u);
}

} // namespace
} // namespace zxp::service
