// The wizard's disk page rules: which rows it offers, how ticks exclude each other, and the
// selection they make.
#include <gtest/gtest.h>

#include "disk/standalone/DiskChoice.h"
#include "disk/standalone/WizardData.h"

namespace zxp::sde {
namespace {

VolumeSnapshot drive(std::uint32_t letter, std::uint32_t bit, bool encryptable = true, bool hasPartition = true)
{
    VolumeSnapshot v;
    v.letterIndex = letter;
    v.selector = bit;
    v.encryptable = encryptable;
    v.hasPartition = hasPartition;
    v.label = "Vol" + std::string(1, static_cast<char>('A' + letter));
    v.length = 1 << 20;
    return v;
}

DiskSnapshot disk(std::uint32_t number, std::uint32_t style, std::vector<VolumeSnapshot> volumes, bool supported = true)
{
    DiskSnapshot d;
    d.number = number;
    d.style = style;
    d.supported = supported;
    d.partitionEntries = volumes.size();
    d.displayName = "Disk model " + std::to_string(number);
    d.volumes = std::move(volumes);
    return d;
}

// "D0:*" for a whole-disk row, "D0:C" for drive C: of disk 0.
std::string describe(const std::vector<PickRow>& rows)
{
    std::string out;
    for (const PickRow& r : rows)
        out += "D" + std::to_string(r.disk) + ":" +
               (r.wholeDisk ? std::string("*") : std::string(1, 'A' + r.letterIndex)) + " ";
    return out;
}

TEST(DiskChoice, OffersEncryptableDrivesAndWholeDisksOnlyWithThem)
{
    DiskSnapshot linuxAndData = disk(0, 0, {drive(2, 1), drive(5, 2, false)}, false);
    DiskSnapshot gpt = disk(1, 1, {drive(4, 4), drive(3, 8)});
    DiskSnapshot nothingEncryptable = disk(2, 0, {drive(6, 1, false), drive(7, 2, true, false)});
    DiskSnapshot empty = disk(3, 0, {});
    const PickList list = buildPickList({linuxAndData, gpt, nothingEncryptable, empty});
    // Whole-disk rows first, then by letter; a disk the pre-boot side cannot take whole gets none,
    // and a whole-disk row never stands alone.
    EXPECT_EQ(describe(list.rows), "D1:* D0:C D1:D D1:E ");
    EXPECT_EQ(list.disks, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(list.refusals.empty());
}

TEST(DiskChoice, RefusesCrowdedGptAndDynamicDisksWithAReason)
{
    std::vector<VolumeSnapshot> volumes{drive(2, 1)};
    DiskSnapshot crowded = disk(0, 1, volumes);
    crowded.partitionEntries = 12;
    DiskSnapshot full = disk(1, 1, {drive(3, 1)});
    full.partitionEntries = 11;
    DiskSnapshot dynamicMbr = disk(2, 0, {drive(4, 1)});
    dynamicMbr.dynamic = true;
    DiskSnapshot crowdedMbr = disk(3, 0, {drive(5, 1)});
    crowdedMbr.partitionEntries = 20;
    const PickList list = buildPickList({crowded, full, dynamicMbr, crowdedMbr});
    EXPECT_EQ(describe(list.rows), "D1:* D3:* D1:D D3:F ");
    ASSERT_EQ(list.refusals.size(), 2u);
    EXPECT_EQ(list.refusals[0].disk, 0u);
    EXPECT_FALSE(list.refusals[0].dynamic);
    EXPECT_EQ(list.refusals[0].displayName, "Disk model 0");
    EXPECT_EQ(list.refusals[1].disk, 2u);
    EXPECT_TRUE(list.refusals[1].dynamic);
}

TEST(DiskChoice, TicksStayOnOneDiskAndEitherWholeOrDrives)
{
    // Rows: disk 0 whole, C, D; disk 1 whole, E.
    const std::vector<PickRow> rows{
        {.disk = 0, .wholeDisk = true},          {.disk = 0, .letterIndex = 2, .bit = 1},
        {.disk = 0, .letterIndex = 3, .bit = 2}, {.disk = 1, .wholeDisk = true},
        {.disk = 1, .letterIndex = 4, .bit = 1},
    };
    struct Case
    {
        std::vector<bool> before;
        std::size_t ticked;
        std::vector<bool> after;
    };
    const Case cases[] = {
        // A drive of disk 1 unticks every row of disk 0.
        {{false, true, true, false, true}, 4, {false, false, false, false, true}},
        // The whole-disk row unticks its disk's drives.
        {{true, true, true, false, false}, 0, {true, false, false, false, false}},
        // A drive unticks its disk's whole-disk row but keeps its sibling drive.
        {{true, true, true, false, false}, 1, {false, true, true, false, false}},
        // A whole disk of disk 1 unticks all of disk 0.
        {{true, false, false, true, false}, 3, {false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        std::vector<bool> ticked = c.before;
        applyExclusion(rows, ticked, c.ticked);
        EXPECT_EQ(ticked, c.after) << "ticked row " << c.ticked;
    }
}

TEST(DiskChoice, SelectionMasksFollowTheTickedRows)
{
    const std::vector<PickRow> rows{
        {.disk = 0, .style = 0, .wholeDisk = true},
        {.disk = 0, .style = 0, .letterIndex = 2, .bit = 0x1},
        {.disk = 0, .style = 0, .letterIndex = 3, .bit = 0x2},
        {.disk = 0, .style = 0, .letterIndex = 4, .bit = 0x8},
        {.disk = 1, .style = 1, .letterIndex = 5, .bit = 0x4},
    };
    struct Case
    {
        std::vector<bool> ticked;
        std::uint32_t disk, mask, style, letters;
    };
    const Case cases[] = {
        {{false, true, false, true, false}, 0, 0x9, 0, (1u << 2) | (1u << 4)},
        {{true, false, false, false, false}, 0, kWholeDiskMask, 0, (1u << 2) | (1u << 3) | (1u << 4)},
        {{false, false, false, false, true}, 1, 0x4, 1, 1u << 5},
        // A tick left on another disk does not widen the selection.
        {{false, false, true, false, true}, 0, 0x2, 0, 1u << 3},
    };
    for (const Case& c : cases) {
        const std::optional<DiskSelection> s = selectionOf(rows, c.ticked);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->disk, c.disk);
        EXPECT_EQ(s->mask, c.mask);
        EXPECT_EQ(s->style, c.style);
        EXPECT_EQ(s->letterMask, c.letters);
    }
    EXPECT_FALSE(selectionOf(rows, std::vector<bool>(rows.size(), false)).has_value());
}

TEST(DiskChoice, ModesAndIncompatibleProducts)
{
    EXPECT_EQ(conversionMode(1, true), 7u);
    EXPECT_EQ(conversionMode(1, false), 6u);
    EXPECT_EQ(conversionMode(0, true), 0u);
    EXPECT_EQ(conversionMode(0, false), 1u);
    const std::pair<std::uint32_t, int> products[] = {{1, 142}, {3, 144}, {4, 145},  {5, 146},         {6, 147},
                                                      {7, 148}, {8, 149}, {11, 150}, {12, 151},        {13, 143},
                                                      {2, 141}, {9, 141}, {10, 141}, {0xFFFFFFFF, 141}};
    for (const auto& [flags, text] : products)
        EXPECT_EQ(incompatibleProductText(flags), text) << flags;
}

TEST(WizardUsers, ReservedAndDuplicateNamesIgnoreLetterCase)
{
    std::vector<WizardUser> users;
    users.push_back({"Alice", SecureBuffer("pw", 2)});
    for (const char* name : {"admin", "ADMIN", "aDmIn"})
        EXPECT_TRUE(isReservedUserName(name)) << name;
    for (const char* name : {"admins", "adm", ""})
        EXPECT_FALSE(isReservedUserName(name)) << name;
    EXPECT_TRUE(hasUserNamed(users, "alice"));
    EXPECT_TRUE(hasUserNamed(users, "ALICE"));
    EXPECT_FALSE(hasUserNamed(users, "alic"));
}

// What a caller without the list's ticks gets: the default a command takes, and a mask checked
// against the rows the page offers, each the selection ticking those rows makes.
TEST(DiskChoice, DefaultAndNamedMasksMakeTheRowsSelections)
{
    DiskSnapshot notWhole = disk(0, 0, {drive(2, 1), drive(5, 2, false), drive(6, 4)}, false);
    DiskSnapshot gpt = disk(1, 1, {drive(4, 4), drive(3, 8)});
    DiskSnapshot nothing = disk(2, 0, {drive(7, 1, false)});
    const PickList list = buildPickList({notWhole, gpt, nothing});

    struct Case
    {
        std::uint32_t disk;
        std::optional<std::uint32_t> mask; // unset: the default
        std::optional<std::uint32_t> chosen;
        std::uint32_t letters = 0;
    };
    const Case cases[] = {
        {0, std::nullopt, 0x5, (1u << 2) | (1u << 6)}, // no whole-disk row: every offered drive
        {1, std::nullopt, kWholeDiskMask, (1u << 4) | (1u << 3)},
        {2, std::nullopt, std::nullopt}, // nothing offered
        {3, std::nullopt, std::nullopt}, // no such disk
        {0, 0x1, 0x1, 1u << 2},
        {0, 0x4, 0x4, 1u << 6},
        {0, 0x2, std::nullopt},            // a drive that may not be encrypted
        {0, 0x3, std::nullopt},            // ... beside one that may
        {0, kWholeDiskMask, std::nullopt}, // no whole-disk row offered
        {1, kWholeDiskMask, kWholeDiskMask, (1u << 4) | (1u << 3)},
        {1, 0x8, 0x8, 1u << 3},
        {1, 0x1, std::nullopt}, // a bit of another disk
        {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<DiskSelection> got =
            c.mask ? selectionOfMask(list, c.disk, *c.mask) : defaultSelection(list, c.disk);
        const std::string what = "disk " + std::to_string(c.disk) + " mask " + (c.mask ? std::to_string(*c.mask) : "-");
        ASSERT_EQ(got.has_value(), c.chosen.has_value()) << what;
        if (!got)
            continue;
        EXPECT_EQ(got->disk, c.disk) << what;
        EXPECT_EQ(got->mask, *c.chosen) << what;
        EXPECT_EQ(got->letterMask, c.letters) << what;
        EXPECT_EQ(got->style, c.disk == 1 ? 1u : 0u) << what;
    }
}

// The user page's rules for a new name, in its order: the first that fails answers.
TEST(WizardUsers, NamesThePreBootSideTakes)
{
    std::vector<WizardUser> users;
    users.push_back({"Alice", SecureBuffer("pw", 2)});
    struct Case
    {
        std::string name;
        UserNameVerdict verdict;
    };
    const Case cases[] = {
        {"bob", UserNameVerdict::Ok},
        {std::string(kWizardNameChars, 'b'), UserNameVerdict::Ok},
        {std::string(kWizardNameChars + 1, 'b'), UserNameVerdict::TooLong},
        {"", UserNameVerdict::Empty},
        {"b\xC3\xB6"
         "b",
         UserNameVerdict::NotPrintable},
        {"tab\tbed", UserNameVerdict::NotPrintable},
        {"del\x7F", UserNameVerdict::NotPrintable},
        {"ADMIN", UserNameVerdict::Reserved},
        {"aLiCe", UserNameVerdict::Taken},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkUserName(users, c.name), c.verdict) << c.name;
    while (users.size() < kWizardUserLimit)
        users.push_back({"u" + std::to_string(users.size()), SecureBuffer("pw", 2)});
    EXPECT_EQ(checkUserName(users, "bob"), UserNameVerdict::ListFull);
}

} // namespace
} // namespace zxp::sde
