// The archive application's settings over the user's registry hive, the command enable rules as a
// table over window states, the names of dead members and the file-system probes before a write.
#include "archive/operations/CommandRules.h"
#include "archive/operations/DeadNames.h"
#include "archive/operations/FileProbes.h"
#include "archive/operations/Settings.h"

#include "platform/registry/RegistryKey.h"
#include "platform/sys/Random.h"
#include "testing/TestEnvironment.h"

#include <gtest/gtest.h>

#include <set>

using namespace zxp::archive;
using namespace zxp::archive::ops;
namespace win = zxp::win;

namespace {

// Creates the key when it is missing, so a test of the missing key has to call readSettings before
// this helper.
zxp::platform::RegistryKey settingsKey()
{
    zxp::platform::RegistryKey key;
    EXPECT_EQ(key.create(win::HKEY_CURRENT_USER, kSettingsKey), win::ERROR_SUCCESS);
    return key;
}

// Refuses every buffer: nothing these tests add is keyed.
class NoCipher : public BufferCipher
{
public:
    // A non-zero result is a failure, so a member whose data did reach the cipher would not pass
    // unnoticed.
    std::uint32_t transform(const ZpkKeyContext&, std::uint8_t*, std::uint32_t, std::uint64_t) override { return 1; }
};

} // namespace

TEST(ArchiveSettings, MissingKeyGivesDefaultsAndWrittenValuesReadBack)
{
    zxp::testing::ScopedTestEnvironment env;
    // Read before anything creates the key, so these are the defaults themselves.
    const ArchiveSettings none = readSettings();
    EXPECT_EQ(none.exists, kExistsAsk);
    EXPECT_EQ(none.prompt, 1u);
    EXPECT_EQ(none.toFile, 0u);
    EXPECT_EQ(none.refresh, 0u);
    EXPECT_EQ(none.period, 5);

    ArchiveSettings s;
    // toFile, prompt, refresh and period are given values other than their defaults, so one that
    // was never written would come back as its default and fail.
    s.exists = 2;
    s.toFile = 1;
    s.prompt = 0;
    s.showAll = 1;
    s.refresh = 1;
    s.period = 17;
    ASSERT_TRUE(writeSettings(s));
    const ArchiveSettings back = readSettings();
    EXPECT_EQ(back.exists, 2u);
    EXPECT_EQ(back.toFile, 1u);
    EXPECT_EQ(back.prompt, 0u);
    EXPECT_EQ(back.showAll, 1u);
    EXPECT_EQ(back.refresh, 1u);
    EXPECT_EQ(back.period, 17);
    // Period is a signed int in the struct, so the raw value is read as well to pin down the
    // stored form.
    EXPECT_EQ(settingsKey().readDword(u"Period"), 17u) << "stored as a 32-bit value";
}

TEST(ArchiveSettings, AnUnreadableValueTakesItsOwnDefault)
{
    zxp::testing::ScopedTestEnvironment env;
    // Each value falls back by itself: Exists and Prompt can't be read, and that must not cost the
    // good ToFile beside them.
    const auto key = settingsKey();
    ASSERT_EQ(key.writeString(u"Exists", u"0"), win::ERROR_SUCCESS);                          // wrong type
    ASSERT_EQ(key.writeValue(u"Prompt", win::REG_DWORD, std::vector<std::uint8_t>{0, 0}), 0); // wrong size
    ASSERT_EQ(key.writeDword(u"ToFile", 1), win::ERROR_SUCCESS);
    const ArchiveSettings s = readSettings();
    EXPECT_EQ(s.exists, kExistsAsk) << "the replace question stays on";
    EXPECT_EQ(s.prompt, 1u);
    EXPECT_EQ(s.toFile, 1u) << "the readable value is kept";
}

TEST(ArchiveSettings, PeriodsOutsideOneToThirtyMinutesAreFive)
{
    zxp::testing::ScopedTestEnvironment env;
    // Both ends, 1 and 30, are allowed. 0x10000 + 7 is 65543; cut to 16 bits it would be 7 and
    // look valid, so the range has to be checked on the full stored value.
    const std::pair<std::uint32_t, int> cases[] = {{0, 5}, {1, 1}, {30, 30}, {31, 5}, {45, 5}, {0x10000 + 7, 5}};
    for (const auto& [stored, used] : cases) {
        ASSERT_EQ(settingsKey().writeDword(u"Period", stored), win::ERROR_SUCCESS);
        EXPECT_EQ(readSettings().period, used) << stored;
    }
}

TEST(ArchiveCommands, EnableRulesFollowTheWindowState)
{
    namespace c = command;
    // The flags are, in order: archive open, read-only, transfers view, row selected. A default
    // state is a window without an archive.
    const WindowState closed{};
    const WindowState writable{true, false, false, false, ViewMode::Details};
    const WindowState readOnly{true, true, false, false, ViewMode::Details};
    const WindowState transfers{true, false, true, false, ViewMode::Details};
    const WindowState transfersRow{true, false, true, true, ViewMode::Details};
    const WindowState readOnlyRow{true, true, false, true, ViewMode::Details};
    struct Case
    {
        std::uint32_t command;
        // closed, writable, read-only, transfers view, transfers view with a row, read-only with a row
        bool enabled[6];
    };
    // Some rows are easy to get wrong. AddFile is on without an open archive but off in a
    // read-only one. ApplyTransfer needs a selected row and works even when read-only, while
    // ProcessTransfer and DeleteTransfer need the transfers view as well. Extract and Properties
    // are off in the transfers view. The number 34001 has no named constant here and is off in
    // every state.
    const Case cases[] = {
        {34001, {false, false, false, false, false, false}},
        {c::Close, {false, true, true, true, true, true}},
        {c::FindFiles, {false, true, true, true, true, true}},
        {c::Compact, {false, true, false, true, true, false}},
        {c::DeleteFile, {false, true, false, true, true, false}},
        {c::EmptyArchive, {false, true, false, true, true, false}},
        {c::Extract, {false, true, true, false, false, true}},
        {c::Properties, {false, true, true, false, false, true}},
        {c::ExtractAndDelete, {false, true, false, false, false, false}},
        {c::AddFile, {true, true, false, true, true, false}},
        {c::AddKeyRequest, {true, true, false, true, true, false}},
        {c::ProcessTransfer, {false, false, false, false, true, false}},
        {c::DeleteTransfer, {false, false, false, false, true, false}},
        {c::ApplyTransfer, {false, false, false, false, true, true}},
        {c::ChangeView, {true, true, true, false, false, true}},
        {c::New, {true, true, true, true, true, true}},
        {c::Options, {true, true, true, true, true, true}},
    };
    // The order must match the six columns of enabled, because both are read with the same index.
    const WindowState* states[] = {&closed, &writable, &readOnly, &transfers, &transfersRow, &readOnlyRow};
    for (const Case& k : cases)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(commandState(k.command, *states[i]).enabled, k.enabled[i]) << k.command << " in state " << i;
}

TEST(ArchiveCommands, ViewModesMarkTheCurrentOneAndArrangeOnlyIcons)
{
    namespace c = command;
    for (const ViewMode mode : {ViewMode::SmallIcons, ViewMode::LargeIcons, ViewMode::List, ViewMode::Details}) {
        // Only the view mode is set, so these commands must be enabled even with no archive open.
        WindowState s;
        s.viewMode = mode;
        // Relies on the four view commands having consecutive numbers in the order of the ViewMode
        // values; the distance from SmallIcons is then the mode itself. Exactly one of the four is
        // marked in each pass.
        for (std::uint32_t cmd = c::SmallIcons; cmd <= c::Details; ++cmd) {
            EXPECT_TRUE(commandState(cmd, s).enabled);
            EXPECT_EQ(commandState(cmd, s).radio, cmd - c::SmallIcons == static_cast<std::uint32_t>(mode));
        }
        EXPECT_EQ(commandState(c::Arrange, s).enabled, mode == ViewMode::SmallIcons || mode == ViewMode::LargeIcons);
        EXPECT_FALSE(commandState(c::ArrangeNone, s).radio);
    }
}

TEST(ArchiveDeadNames, SafeUniqueAndAsLongAsTheNameWhereThatSuffices)
{
    zxp::testing::ScopedTestEnvironment env;
    NoCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(env.root() / "dead.zpk", OpenMode::Create);
    std::set<std::string> seen;
    // The expected length is the larger of 9 and the byte length of the name. folder\file.txt has
    // 15 bytes and keeps them. The name with two umlauts has 8 bytes, as each umlaut takes two,
    // and so grows to 9.
    const std::pair<std::string, std::size_t> cases[] = {
        {"a", 9}, {"ab\\c", 9}, {"folder\\file.txt", 15}, {"\xC3\xBC\xC3\xA4.txt", 9}, {std::string(300, 'x'), 300}};
    for (const auto& [name, length] : cases) {
        for (int i = 0; i < 50; ++i) {
            const auto dead = deadName(engine, name);
            ASSERT_TRUE(dead);
            EXPECT_TRUE(isDeadName(*dead));
            EXPECT_EQ(dead->size(), length) << name;
            // The search starts at 1 because the first character is the marker and no hex digit is
            // required there. The shortest name thus has 8 digits after it.
            EXPECT_EQ(dead->find_first_not_of("0123456789abcdef", 1), std::string::npos) << *dead;
            // The set spans all cases, so none of the 250 names may occur twice, whatever name it
            // was drawn for.
            EXPECT_TRUE(seen.insert(*dead).second) << "drawn twice: " << *dead;
            MemberHeader h;
            h.name = *dead;
            // The name is put into the archive as a member without data, so later draws have to
            // avoid names that are really taken.
            ASSERT_TRUE(engine.beginMember(h, 0));
            ASSERT_TRUE(engine.endMember(false));
        }
    }
    std::vector<std::size_t> dead;
    engine.findMatchingMembers(kDeadPattern, dead, true);
    EXPECT_EQ(dead.size(), engine.memberCount()) << "every one matches the dead pattern";
    engine.close(CloseMode::Normal);
}

// Without randomness neither a dead name nor a probe name can be trusted to be free: the dead name
// is refused and the folder is taken as read-only, so nothing is written under a guessable name.
TEST(ArchiveDeadNames, AFailedRandomSourceGivesNoNameAndNoProbe)
{
    zxp::testing::ScopedTestEnvironment env;
    NoCipher cipher;
    ArchiveEngine engine(cipher);
    engine.open(env.root() / "dead.zpk", OpenMode::Create);
    {
        // Randomness fails only until the end of this block.
        const zxp::platform::FailRandomForTesting failing;
        EXPECT_FALSE(deadName(engine, "a.txt"));
        EXPECT_TRUE(isFolderReadOnly(env.root() / "dead.zpk"));
    }
    // The same calls on the same folder succeed once the source works again, so the refusals above
    // came from the missing randomness and not from the folder.
    EXPECT_TRUE(deadName(engine, "a.txt"));
    EXPECT_FALSE(isFolderReadOnly(env.root() / "dead.zpk"));
    engine.close(CloseMode::Normal);
}

TEST(ArchiveFileProbes, AFolderIsReadOnlyWhenNoFileCanBeMadeThere)
{
    zxp::testing::ScopedTestEnvironment env;
    // Compares names and not just their number, so a probe that replaced one file by another would
    // be seen too.
    const auto listing = [](const std::filesystem::path& dir) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.insert(e.path().filename().string());
        return names;
    };
    std::filesystem::create_directories(env.root() / "w");
    const auto before = listing(env.root() / "w");
    EXPECT_FALSE(isFolderReadOnly(env.root() / "w" / "a.zpk"));
    EXPECT_EQ(listing(env.root() / "w"), before) << "the probe leaves nothing behind";
    // A folder that doesn't exist counts as read-only, as no file can be made in it.
    EXPECT_TRUE(isFolderReadOnly(env.root() / "missing" / "a.zpk"));
    EXPECT_TRUE(isFolderReadOnly("/proc/a.zpk")) << "no file can be made there, even by root";
}

TEST(ArchiveFileProbes, TheAddEstimateAgainstTheFreeSpace)
{
    // The size plus twice the name length plus a fixed 134: 100 + 20 + 134 = 254.
    EXPECT_EQ(fileEstimate(100, 10), 100u + 20 + 134);
    // 0x100000005 is 4 GiB and 5 bytes, of which the low 32 bits are 5, so the estimate is 5 + 2 +
    // 134 = 141.
    EXPECT_EQ(fileEstimate(0x100000005ull, 1), 5u + 2 + 134) << "only the low 32 bits of a size count";
    // A folder has no data, so only the doubled name and a smaller fixed part remain: 20 + 76 =
    // 96.
    EXPECT_EQ(folderEstimate(10), 20u + 76);

    // Stands in for the query of the file system and gives the same answer for any path, so the
    // rule can be tested at exact limits.
    const auto freeBytes = [](std::optional<std::uint64_t> v) {
        return [v](const std::filesystem::path&) { return v; };
    };
    // Space that equals the estimate is enough, one byte less is not. When the free space can't be
    // determined the answer is yes, so a failed query doesn't block adding.
    const struct
    {
        std::uint64_t estimate;
        std::optional<std::uint64_t> free;
        bool enough;
    } cases[] = {{1000, 999, false}, {1000, 1000, true}, {0, 0, true}, {1000, std::nullopt, true}};
    for (const auto& c : cases)
        EXPECT_EQ(enoughSpaceFor("/x/a.zpk", c.estimate, freeBytes(c.free)), c.enough) << c.estimate;
    // The real query takes the path of an archive and not of its folder.
    EXPECT_TRUE(freeSpace("/tmp/a.zpk").has_value());
}
