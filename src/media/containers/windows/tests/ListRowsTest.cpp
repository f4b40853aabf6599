/*
 * Checks how a container becomes a row of texts and how rows are ordered. describeRow takes an
 * entry and the RowFacts of a FakeMachine, returns the cells and also writes its findings into the
 * entry. compareEntries is given no facts, so it works from what the entry holds by then, and the
 * sorting test runs describeRow over its entries first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/containers/windows/ListRows.h"
#include "platform/text/Text.h"

namespace zxp::vdman {
namespace {

// The key identifiers are set for password containers too, and a case that needs another key
// overwrites keyId. Left at 0, bytes shows as Unknown in the size column.
ListEntry entryAt(std::u16string_view path, std::uint32_t protection, std::uint64_t bytes = 0)
{
    ListEntry e;
    setField(e.info.path, path);
    e.info.protection = protection;
    e.info.volumeBytes = bytes;
    e.info.keyId = 0xABC;
    e.info.keySubId = 0x12;
    return e;
}

// A machine of a few files; keys answer by identifier.
struct FakeMachine
{
    std::map<std::string, bool> files; // path → sparse
    std::map<std::string, int> drives;
    std::map<std::uint32_t, std::uint32_t> keyStatus; // missing: held, named "Team key"

    RowFacts facts()
    {
        RowFacts f;
        f.exists = [this](const std::string& p) { return files.count(p) != 0; };
        f.sparse = [this](const std::string& p) { return files.count(p) != 0 && files.at(p); };
        f.driveType = [this](const std::string& p) { return drives.count(p) != 0 ? drives.at(p) : kDriveFixed; };
        f.keyName = [this](std::uint32_t keyId, std::uint16_t, std::u16string& name, std::uint32_t& lastError) {
            if (keyStatus.count(keyId) == 0) {
                name = u"Team key";
                return 0u;
            }
            // Set on the failing path alone, so the 00000057 in an expected cell is this value in
            // hex.
            lastError = 0x57;
            return keyStatus.at(keyId);
        };
        return f;
    }
};

std::string u8(const std::u16string& s)
{
    return platform::toUtf8Lossy(s);
}

TEST(ListRows, CellsAndStateForEachKindOfContainer)
{
    FakeMachine machine;
    // /gone/y.zxpvdisk is absent here, so its case expects File Not Found although its protection
    // of 2 reads Password elsewhere.
    machine.files = {{"/d/a.zxpvdisk", true},         {"/d/b.zxpvdisk", false}, {"/d/Old.MNT", false},
                     {"/media/cd/c.zxpvdisk", false}, {"/d/k.zxpvdisk", false}, {"/d/x.zxpvdisk", false}};
    machine.drives = {{"/media/cd/c.zxpvdisk", kDriveDisc}};
    // Two failures with different texts: the first status gives a sentence with key and sub-key in
    // hex, 0x404 and 0x12 making 000004040012; the second gives the bare status and the last
    // error.
    machine.keyStatus = {{0x404, 0xC01C0002}, {0x500, 0xC01C0009}};
    struct Case
    {
        ListEntry entry;
        bool mounted, readOnly;
        std::vector<std::string> cells; // Mounted, Size, Name, Encryption, Type, Location
        bool unusable;
        int image;
    };
    auto keyed = [](std::u16string_view path, std::uint32_t keyId, std::uint64_t bytes) {
        ListEntry e = entryAt(path, 1, bytes);
        e.info.keyId = keyId;
        return e;
    };
    // Sizes stay in megabytes above a gigabyte: 6ull << 30 bytes is 6144 MB. The ull is needed
    // because that value does not fit an int.
    std::vector<Case> cases = {
        {keyed(u"/d/a.zxpvdisk", 0xABC, 10 << 20),
         false,
         false,
         {"", "10 MB", "a", "Key ( Team key )", "Enhanced (Sparse)", "/d/"},
         false,
         ImageNotMounted},
        {entryAt(u"/d/b.zxpvdisk", 2, 6ull << 30),
         true,
         false,
         {"/run/vd/E", "6144 MB", "b", "Password", "Enhanced", "/d/"},
         false,
         ImageMounted},
        {entryAt(u"/d/Old.MNT", 2),
         true,
         true,
         {"/run/vd/E (Read-only)", "Unknown", "Old", "Password", "Compatible", "/d/"},
         false,
         ImageMountedReadOnly},
        {entryAt(u"/media/cd/c.zxpvdisk", 2, 1 << 20),
         true,
         true,
         {"/run/vd/E (Read-only)", "1 MB", "c", "Password", "Enhanced", "/media/cd/"},
         false,
         ImageMountedFromDisc},
        {keyed(u"/d/k.zxpvdisk", 0x404, 0),
         false,
         false,
         {"", "Unknown", "k", "Key not found (000004040012)", "Enhanced", "/d/"},
         true,
         ImageNotMounted},
        {keyed(u"/d/k.zxpvdisk", 0x500, 0),
         false,
         false,
         {"", "Unknown", "k", "C01C0009 (00000057)", "Enhanced", "/d/"},
         true,
         ImageNotMounted},
        {entryAt(u"/d/x.zxpvdisk", 9),
         false,
         false,
         {"", "Unknown", "x", "Unknown", "Enhanced", "/d/"},
         true,
         ImageNotMounted},
        {entryAt(u"/gone/y.zxpvdisk", 2),
         false,
         false,
         {"", "Unknown", "y", "File Not Found", "Enhanced", "/gone/"},
         true,
         ImageNotMounted},
    };
    // Not const, because describeRow writes unusable, image and encryptionText into the entry; the
    // checks on those have to follow the call.
    for (Case& c : cases) {
        c.entry.info.mounted = c.mounted ? 1 : 0;
        c.entry.readOnly = c.readOnly;
        if (c.mounted)
            setField(c.entry.info.mountPoint, u"/run/vd/E");
        const RowCells row = describeRow(c.entry, machine.facts());
        const std::string path = u8(c.entry.info.path);
        // cells is indexed without a range check, so each case needs one text per column, in the
        // order of the column constants.
        for (int column = 0; column < ColumnCount; ++column)
            EXPECT_EQ(u8(row.cells[column]), c.cells[column]) << path << " column " << column;
        EXPECT_EQ(c.entry.unusable, c.unusable) << path;
        EXPECT_EQ(c.entry.image, c.image) << path;
        EXPECT_EQ(u8(c.entry.encryptionText), c.cells[ColumnEncryption]) << path;
    }
}

TEST(ListRows, EachColumnSortsAndUnmountedComeLast)
{
    FakeMachine machine;
    machine.files = {{"/b/Zeta.zxpvdisk", false}, {"/a/alpha.mnt", false}, {"/c/Beta.zxpvdisk", true}};
    // The low 32 bits of 5ull << 32 are zero, so a comparison cut to 32 bits would take Zeta for
    // empty and put it before alpha.
    std::vector<ListEntry> entries = {entryAt(u"/b/Zeta.zxpvdisk", 2, 5ull << 32), entryAt(u"/a/alpha.mnt", 2, 1 << 20),
                                      entryAt(u"/c/Beta.zxpvdisk", 2, 0)};
    entries[0].info.mounted = 1;
    setField(entries[0].info.mountPoint, u"/run/vd/F");
    entries[1].info.mounted = 1;
    // Lower case against the capital F above: by code unit F comes before e, so alpha leads the
    // mounted column only if case is ignored.
    setField(entries[1].info.mountPoint, u"/run/vd/e");
    for (ListEntry& e : entries)
        describeRow(e, machine.facts());
    const std::map<int, std::string> expected = {
        {ColumnMounted, "alpha Zeta Beta"}, // case aside; the unmounted one last
        {ColumnSize, "Beta alpha Zeta"},    // 64-bit sizes
        {ColumnName, "Beta Zeta alpha"},    // unit by unit: capitals first
        {ColumnType, "alpha Zeta Beta"},    // Compatible, Enhanced, Enhanced (Sparse)
        {ColumnLocation, "alpha Zeta Beta"},
    };
    for (const auto& [column, order] : expected) {
        std::vector<ListEntry> sorted = entries;
        // The column is copied under its own name because a structured binding cannot be captured
        // directly before C++20. The stable sort keeps entries that compare equal in their
        // starting order.
        std::stable_sort(sorted.begin(), sorted.end(), [column = column](const ListEntry& a, const ListEntry& b) {
            return compareEntries(a, b, column) < 0;
        });
        std::string names;
        for (const ListEntry& e : sorted) {
            const std::string path = u8(e.info.path);
            // Takes the name between the last slash and the last dot: in /b/Zeta.zxpvdisk these
            // are at 2 and 7, which leaves the four letters of Zeta.
            const auto slash = path.rfind('/'), dot = path.rfind('.');
            names += (names.empty() ? "" : " ") + path.substr(slash + 1, dot - slash - 1);
        }
        EXPECT_EQ(names, order) << "column " << column;
    }
    EXPECT_EQ(compareEntries(entries[0], entries[0], ColumnMounted), 0);
    // An unknown column makes two different entries equal, so sorting by it would leave the list
    // as it was.
    EXPECT_EQ(compareEntries(entries[0], entries[1], 99), 0);
}

} // namespace
} // namespace zxp::vdman
