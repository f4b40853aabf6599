// The mail hand-over's records and checks: a list survives the trip, unsound records are dropped
// without reading past what arrived, only the caller's own mail folders are served, and the
// removal switch follows the machine's and then the user's value.
#include "desktop/shell/mailhelper/MailHandover.h"

#include "base/ByteOrder.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace zxp::mail {
namespace {

namespace fs = std::filesystem;

// No test creates this folder, so the answers expected for it follow from the text of the paths
// alone.
const fs::path kRoot = "/home/kim/.zentrox/mail";

TEST(MailHandover, AListSurvivesTheTrip)
{
    // '|' separates the names inside a record. The second name would split into three on reading,
    // giving four names in all, so the encoder returns an empty record for the whole list.
    MailFileList list{u"/home/kim/.zentrox/mail/Email 14-12-2026 17-5-9.a1B2c3/", {u"a.zxp", u"Über |x|.zxp"}, 0};
    EXPECT_TRUE(encodeMailFileList(list).empty()) << "a name with '|' cannot be read back";
    list.names[1] = u"Über.zxp";
    const std::vector<std::uint8_t> record = encodeMailFileList(list);
    // Names are stored as two-byte units: 5 for "a.zxp", 1 for the separator and 8 for "Über.zxp",
    // which makes 28 bytes. The closing NUL is not added here because the smallest record already
    // counts it.
    ASSERT_EQ(record.size(), kSmallestRecord + 2 * (5 + 1 + 8));
    // The total at byte 4 is little-endian and counts the whole record, header included.
    EXPECT_EQ(loadLe32(record.data() + 4), record.size());
    // The first name fills units 0 to 4, so the separator must be unit 5 of the names.
    EXPECT_EQ(loadLe16(record.data() + kNamesOffset + 2 * 5), u'|');
    const auto back = decodeMailFileList(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->folder, list.folder);
    EXPECT_EQ(back->names, list.names);
    EXPECT_EQ(back->removeAfter, 0u);
    EXPECT_TRUE(encodeMailFileList({std::u16string(261, u'f'), {u"a"}, 1}).empty()) << "folder too long";
}

TEST(MailHandover, UnsoundRecordsAreDropped)
{
    const std::vector<std::uint8_t> good = encodeMailFileList({u"/m/f/", {u"a", u"b"}, 1});
    ASSERT_FALSE(good.empty());
    // Copies the good record, overwrites four bytes at the given place and then cuts it to the
    // wanted length. The rows pass the full length, so the total is the one thing wrong in them.
    const auto patched = [&](std::size_t at, std::uint32_t v, std::size_t keep) {
        std::vector<std::uint8_t> r = good;
        storeLe32(r.data() + at, v);
        r.resize(keep);
        return r;
    };
    std::vector<std::uint8_t> folderFull = good;
    // Filling every unit of the folder field leaves no NUL in it, while the total still matches
    // the size. A decoder that looked for the end without a limit would run on into the names.
    for (std::size_t i = 0; i < kFolderUnits; ++i)
        storeLe16(folderFull.data() + kFolderOffset + 2 * i, u'x');
    std::vector<std::uint8_t> namesOpen = good;
    // Overwrites up to the last unit, the closing NUL included, so the names have no end inside
    // the record.
    for (std::size_t at = kNamesOffset; at < namesOpen.size(); at += 2)
        storeLe16(namesOpen.data() + at, u'n');
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> record;
    } rows[] = {
        {"shorter than the smallest record", std::vector<std::uint8_t>(good.begin(), good.begin() + 537)},
        {"total below the smallest record", patched(4, 537, good.size())},
        {"total beyond what arrived", patched(4, static_cast<std::uint32_t>(good.size() + 2), good.size())},
        {"total far beyond what arrived", patched(4, 0xFFFFFFFF, good.size())},
        {"folder without its NUL", folderFull},
        {"names without their NUL", namesOpen},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(decodeMailFileList(r.record)) << r.name;

    // A record followed by more bytes than it says is read as its total says.
    std::vector<std::uint8_t> longer = good;
    // The added bytes are not zero, so they would show up in the names if the decoder took them
    // for part of the record.
    longer.resize(good.size() + 40, 0x41);
    ASSERT_TRUE(decodeMailFileList(longer));
    EXPECT_EQ(decodeMailFileList(longer)->names, (std::vector<std::u16string>{u"a", u"b"}));

    std::vector<std::uint8_t> single(2 * 5);
    // Five units are copied: the four of the path and the NUL written out in the literal.
    for (std::size_t i = 0; i < 5; ++i)
        storeLe16(single.data() + 2 * i, u"/a/b\0"[i]);
    EXPECT_EQ(decodeMailFile(single), std::u16string(u"/a/b"));
    // Eight bytes keep the four units of "/a/b" and cut off just the NUL.
    single.resize(8);
    EXPECT_FALSE(decodeMailFile(single)) << "no NUL inside what arrived";
}

TEST(MailHandover, EmptyEntriesAreSkipped)
{
    // Supplies only the expected names; the record that is decoded is built separately below.
    MailFileList list{u"/m/f/", {u"a", u"b"}, 1};
    std::vector<std::uint8_t> r = encodeMailFileList({u"/m/f/", {u"a", u"xb"}, 1});
    // The names are encoded as "a|xb", where 'x' is unit 2. Turning it into a second separator
    // leaves an empty entry between the two without changing the length, so the total stays right.
    storeLe16(r.data() + kNamesOffset + 2 * 2, u'|'); // "a||b"
    const auto back = decodeMailFileList(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->names, list.names);
}

TEST(MailHandover, OnlyTheCallersOwnMailFoldersAreServed)
{
    // An accepted folder is a direct child of the root, with or without a trailing separator. The
    // names must be plain ones: "../../.bashrc" taken from mail/m would end up in .zentrox,
    // outside the root.
    const struct
    {
        const char* name;
        MailFileList list;
        bool accepted;
    } rows[] = {
        {"a mail folder", {u"/home/kim/.zentrox/mail/Email 1.ab12Cd/", {u"a.zxp", u"b.zxp"}, 1}, true},
        {"without the trailing separator", {u"/home/kim/.zentrox/mail/m", {u"a.zxp"}, 1}, true},
        {"the root itself", {u"/home/kim/.zentrox/mail/", {u"a.zxp"}, 1}, false},
        {"deeper inside the root", {u"/home/kim/.zentrox/mail/m/sub/", {u"a.zxp"}, 1}, false},
        {"elsewhere", {u"/home/kim/Documents/", {u"report.pdf"}, 1}, false},
        {"a dot-dot step", {u"/home/kim/.zentrox/mail/../../Documents/", {u"a"}, 1}, false},
        {"a dot-dot name", {u"/home/kim/.zentrox/mail/m/", {u".."}, 1}, false},
        {"a name with a separator", {u"/home/kim/.zentrox/mail/m/", {u"../../.bashrc"}, 1}, false},
        {"a relative folder", {u"mail/m/", {u"a"}, 1}, false},
        {"no names", {u"/home/kim/.zentrox/mail/m/", {}, 1}, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(acceptedList(r.list, kRoot), r.accepted) << r.name;

    // For a single file the same rule falls on its parent folder, which must be a direct child of
    // the root.
    EXPECT_TRUE(acceptedFile(u"/home/kim/.zentrox/mail/m/report.zpk", kRoot));
    EXPECT_FALSE(acceptedFile(u"/home/kim/.zentrox/mail/report.zpk", kRoot)) << "directly in the root";
    EXPECT_FALSE(acceptedFile(u"/home/kim/report.zpk", kRoot));
    // The path starts with the root as text, but its dot-dot steps lead to /home/kim/.zentrox/x.
    EXPECT_FALSE(acceptedFile(u"/home/kim/.zentrox/mail/m/../../x", kRoot));
    EXPECT_FALSE(acceptedFile(u"report.zpk", kRoot)) << "no folder at all";
}

TEST(MailHandover, TheUsersValueOverridesTheMachinesWhichOverridesTheRequest)
{
    const struct
    {
        std::uint32_t request;
        // An empty optional means that no value is set and the decision falls back one level,
        // while a 0 is a real answer. With request 1, machine 1 and user 0 the files are therefore
        // kept.
        std::optional<std::uint32_t> machine, user;
        bool remove;
    } rows[] = {
        {1, std::nullopt, std::nullopt, true},
        {0, std::nullopt, std::nullopt, false},
        {1, 1, 0, false},
        {1, 0, std::nullopt, false},
        {0, 1, std::nullopt, true},
        {0, 0, 1, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(removeAfterMailing(r.request, r.machine, r.user), r.remove);
}

TEST(MailHandover, EachMailingGetsAPrivateFolderOfItsOwn)
{
    // The variable must be set before the tests run, because the path is built straight from it.
    const fs::path root = fs::path(std::getenv("ZENTROX_USER_DIR")) / "mail";
    int error = 0;
    const auto first = makeMailFolder(root, error);
    const auto second = makeMailFolder(root, error);
    ASSERT_TRUE(first && second) << error;
    EXPECT_NE(*first, *second) << "two mailings in the same second";
    // The new folder must lie directly in the root, or the acceptance check further down would
    // turn it away.
    EXPECT_EQ(first->parent_path(), root);
    EXPECT_TRUE(first->filename().string().starts_with("Email "));
    // The mask leaves out the set-id and sticky bits, so the comparison covers just the nine
    // access bits, of which the owner's three must be set and the others clear.
    for (const fs::path& p : {root, *first})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    // Ties the two halves together: a folder made for a mailing must pass the check applied to
    // incoming requests.
    EXPECT_TRUE(acceptedList({platform::toUtf16Lossy(first->string() + "/"), {u"a.zxp"}, 1}, root));

    // Opens the existing root to its group. The next call must refuse it with EACCES rather than
    // use it as it is.
    fs::permissions(root, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_FALSE(makeMailFolder(root, error)) << "a root others can reach";
    EXPECT_EQ(error, EACCES);
    const fs::path elsewhere = root.parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path link = root.parent_path() / "mail-link";
    fs::create_directory_symlink(elsewhere, link);
    EXPECT_FALSE(makeMailFolder(link, error)) << "a root that is a link";
    fs::remove_all(root);
    // Takes away the link itself, not the folder it points to.
    fs::remove(link);
}

} // namespace
} // namespace zxp::mail
