/*
 * Builds raw user list buffers and checks the view that is read back from them: which entries
 * become rows, how the counts relate, and where reading stops when the header claims too much. The
 * count in the header is given apart from the entries, so a test can make the two disagree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "disk/standalone/UserList.h"

namespace zxp::sde {
namespace {

// One slot of the buffer. The defaults describe a used, normal, unmarked user, so a test states
// only what differs.
struct Entry
{
    bool used = true;
    std::string name; // up to 28 bytes, not terminated when it fills the field
    std::uint32_t kind = 0;
    std::uint8_t mark = 0;
};

// Writes the tag at offset 0, the count at 8 and the entries from kUserListHead on. Within an
// entry the used flag is at 0, the name at 4, the kind at 32 and the mark at 52, with integers in
// little endian. Entries that do not fit the buffer are dropped, but count is stored as given.
std::vector<std::uint8_t> userList(std::uint32_t limit, const std::vector<Entry>& entries, std::uint32_t count)
{
    std::vector<std::uint8_t> buffer(userListBufferSize(limit), 0);
    storeLe32(buffer.data(), kUserListTag);
    storeLe32(buffer.data() + 8, count);
    for (std::size_t i = 0; i < entries.size() && kUserListHead + (i + 1) * kUserEntrySize <= buffer.size(); ++i) {
        std::uint8_t* e = buffer.data() + kUserListHead + i * kUserEntrySize;
        storeLe32(e, entries[i].used ? 1 : 0);
        // The cap of 28 keeps a long name out of the kind at offset 32; shorter names end at the
        // zeros the buffer was filled with.
        std::memcpy(e + 4, entries[i].name.data(), std::min<std::size_t>(entries[i].name.size(), 28));
        storeLe32(e + 32, entries[i].kind);
        e[52] = entries[i].mark;
    }
    return buffer;
}

TEST(UserList, RowsKindsAndTheAdministrator)
{
    // Seven slots, of which "gone" is unused, leave 6 in use. "hidden", of kind 1, is counted but
    // not shown, which leaves 5 rows and 8 - 5 = 3 remaining.
    const auto buffer = userList(8,
                                 {{true, "admin"},
                                  {true, "hidden", 1},
                                  {false, "gone"},
                                  {true, "bob"},
                                  {true, "carol", 0, 0x11},
                                  {true, "dave", 0, 0xFF},
                                  {true, "sso", 4, 0x11}},
                                 7);
    const UserListView view = readUserList(buffer, 8);
    ASSERT_TRUE(view.tagged);
    EXPECT_EQ(view.adminName, "admin");
    EXPECT_EQ(view.inUse, 6u);
    EXPECT_EQ(view.shown, 5u);
    ASSERT_EQ(view.rows.size(), 5u);
    const char* names[] = {"admin", "bob", "carol", "dave", "sso"};
    for (std::size_t i = 0; i < view.rows.size(); ++i) {
        EXPECT_EQ(view.rows[i].number, i + 1) << "numbers follow the rows shown";
        EXPECT_EQ(view.rows[i].name, names[i]);
    }
    EXPECT_TRUE(view.rows[0].administrator);
    EXPECT_FALSE(view.rows[1].managed);
    EXPECT_TRUE(view.rows[2].managed);
    EXPECT_FALSE(view.rows[3].managed) << "0xFF is no enterprise mark";
    EXPECT_FALSE(view.rows[4].managed) << "only normal users are shown as managed";
    EXPECT_EQ(view.shownLimit, 8u);
    EXPECT_EQ(view.remaining, 3u);
}

TEST(UserList, NothingInTheBufferIsTrusted)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> buffer;
        std::uint32_t limit;
        std::size_t rows;
    };
    auto shortBuffer = userList(4, {{true, "admin"}, {true, "a"}, {true, "b"}, {true, "c"}}, 4);
    // Two whole entries and 57 bytes of a third. Those bytes reach past the mark at offset 52, yet
    // an incomplete entry must not become a row.
    shortBuffer.resize(kUserListHead + 2 * kUserEntrySize + 57);
    auto untagged = userList(4, {{true, "admin"}}, 1);
    untagged[0] = 'X';
    // With a valid tag the smallest bound wins: in "a count past both", a claimed 0xFFFFFFFF,
    // three stored entries and a limit of 2 give 2 rows.
    const Case cases[] = {
        {"a count past the limit", userList(2, {{true, "admin"}, {true, "a"}}, 5000), 2, 2},
        {"a count past the buffer", shortBuffer, 4, 2},
        {"a count past both", userList(3, {{true, "admin"}, {true, "a"}, {true, "b"}}, 0xFFFFFFFF), 2, 2},
        {"no tag", untagged, 4, 0},
        {"shorter than the head", std::vector<std::uint8_t>{'L', 'U', 'E', 'F', 0}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserListView view = readUserList(c.buffer, c.limit);
        EXPECT_EQ(view.rows.size(), c.rows);
    }

    // A name that fills its field without a terminator is cut at 20 bytes.
    const auto buffer = userList(2, {{true, std::string(28, 'n')}}, 1);
    const UserListView view = readUserList(buffer, 2);
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].name, std::string(20, 'n'));
    EXPECT_EQ(view.adminName, std::string(20, 'n'));
}

TEST(UserList, TheDefaultLimitOffersHalfItsSlots)
{
    std::vector<Entry> entries(5, Entry{true, "user"});
    const UserListView view = readUserList(userList(kDefaultUserLimit, entries, 5), kDefaultUserLimit);
    // A limit of 8 is shown unchanged in the first test, whereas the default one is shown as 127.
    EXPECT_EQ(view.shownLimit, 127u);
    EXPECT_EQ(view.remaining, 122u) << "122 of 127";

    // More users shown than the limit offers raises the limit to them.
    std::vector<Entry> many(130, Entry{true, "user"});
    const UserListView full = readUserList(userList(kDefaultUserLimit, many, 130), kDefaultUserLimit);
    EXPECT_EQ(full.shownLimit, 130u);
    // 130 - 130, so the remainder stops at zero instead of wrapping below it.
    EXPECT_EQ(full.remaining, 0u);
}

} // namespace
} // namespace zxp::sde
