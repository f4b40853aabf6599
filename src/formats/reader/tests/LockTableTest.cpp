/*
 * Exercises the table of file and folder locks: which requests are granted, how tokens come back,
 * how folder locks reach the entries below them, and how locks are given up or run out. LockFile's
 * owner and token arguments work both ways, so most tests pass fresh strings and then look at what
 * was written into them. A token goes back in either as the If text of a later LockFile, which
 * makes that call a refresh, or as the argument of UnlockFile. The time-out test drives the table
 * with a clock of its own, and the last test shares one table between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "formats/reader/LockTable.h"
#include "platform/sys/Random.h"

namespace zxp::roam {
namespace {

TEST(LockTable, TokensAreVersion4GuidText)
{
    // The fixed 4 is the version digit, and 8, 9, A or B is what the variant bits of such a GUID
    // allow. Letters are upper case, which the unlock test relies on when it turns them to lower
    // case.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = NewLockToken(), b = NewLockToken();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
    // Without random bytes no token is made up, and no lock is granted.
    const platform::FailRandomForTesting noRandom;
    // noRandom lives to the end of the test, so the lock request below meets the failing random
    // source as well.
    EXPECT_TRUE(NewLockToken().empty());
    LockTable table;
    std::string owner = "me", token;
    EXPECT_FALSE(table.LockFile("/a.txt", owner, token, true, nullptr));
    EXPECT_FALSE(table.FindLock("/a.txt"));
}

TEST(LockTable, SharedLocksShareTheFirstToken)
{
    LockTable table;
    std::string owner1 = "alice", token1, owner2 = "bob", token2;
    ASSERT_TRUE(table.LockFile("/a.txt", owner1, token1, false, nullptr));
    ASSERT_TRUE(table.LockFile("/a.txt", owner2, token2, false, nullptr));
    // The second holder is given the token and the owner already on record, and its own name "bob"
    // is overwritten. A caller must therefore read both strings after a grant instead of keeping
    // what it passed in.
    EXPECT_EQ(token2, token1);
    EXPECT_EQ(owner2, "alice");
    LockRecord record;
    ASSERT_TRUE(table.FindLock("/a.txt", &record));
    EXPECT_FALSE(record.exclusive);
    EXPECT_EQ(record.token, token1);
}

TEST(LockTable, GrantRules)
{
    // Without the token, a second request passes only when both locks are shared. With the token
    // in the If text it passes as a refresh, even where an exclusive lock is asked for on a shared
    // one.
    const struct
    {
        bool firstExclusive, secondExclusive, ifHoldsToken;
        bool granted;
    } cases[] = {
        {false, false, false, true}, {false, true, false, false}, {true, false, false, false},
        {true, true, false, false},  {true, true, true, true},    {false, true, true, true},
    };
    for (const auto& c : cases) {
        LockTable table;
        std::string owner = "o", token;
        ASSERT_TRUE(table.LockFile("f", owner, token, c.firstExclusive, nullptr));
        std::string owner2 = "p", token2;
        // The form in which a token stands in an If header. The other text, "(<x>)", names no lock
        // of this table, so it must count the same as having no token.
        const std::string ifText = "(<opaquelocktoken:" + token + ">)";
        EXPECT_EQ(table.LockFile("f", owner2, token2, c.secondExclusive, c.ifHoldsToken ? ifText.c_str() : "(<x>)"),
                  c.granted)
            << c.firstExclusive << c.secondExclusive << c.ifHoldsToken;
        if (!c.granted) {
            // A refused request hands out no token, so the caller cannot mistake the present
            // holder's token for its own.
            EXPECT_TRUE(token2.empty());
        }
        LockRecord record;
        ASSERT_TRUE(table.FindLock("f", &record));
        EXPECT_EQ(record.exclusive, c.firstExclusive); // the table is never changed by a second request
    }
}

TEST(LockTable, UnlockRules)
{
    LockTable table;
    // 300 characters is longer than the table keeps. The lock is still granted, and the stored
    // owner is cut to kMaxLockOwner.
    std::string owner(300, 'x'), token;
    ASSERT_TRUE(table.LockFile("f", owner, token, true, nullptr));
    LockRecord record;
    ASSERT_TRUE(table.FindLock("f", &record));
    EXPECT_EQ(record.owner.size(), kMaxLockOwner);

    // A well-formed token that belongs to no lock here leaves the lock in place.
    table.UnlockFile("f", "00000000-0000-4000-8000-000000000000");
    EXPECT_TRUE(table.FindLock("f"));
    // Tokens are compared without regard to case, so a client that sends the letters back in lower
    // case can still unlock.
    std::string lower = token;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    table.UnlockFile("f", lower.c_str());
    EXPECT_FALSE(table.FindLock("f"));

    ASSERT_TRUE(table.LockFile("g", owner, token, true, nullptr));
    // A null token means release without a check of the holder.
    table.UnlockFile("g", nullptr);
    EXPECT_FALSE(table.FindLock("g"));
    table.UnlockFile("never", nullptr); // no lock: nothing happens
}

// A folder's lock binds what lies below it, in either spelling of a store's paths; UNLOCK and a
// refresh through an entry below reach it, and a moved or deleted tree's locks go with it.
TEST(LockTable, FolderLocksCoverTheirMembers)
{
    // The same tree in both spellings: "/Docs/a.txt" and "zxpenc/Docs.zxpext/a.txt". The first top
    // ends in a slash and the second does not, so the search for covering locks has to cope with
    // both.
    for (const std::string top : {"/", "zxpenc"}) {
        const std::string docs = top == "/" ? "/Docs" : top + "/Docs.zxpext";
        const std::string member = docs + "/a.txt", deep = docs + "/Sub/b.txt";
        LockTable table;
        std::string owner = "o", folderToken, memberToken;
        ASSERT_TRUE(table.LockFile(docs + "/", owner, folderToken, true, nullptr));
        // The table itself does not refuse a lock below a folder that is locked exclusively. Both
        // locks stand side by side here, and LocksCovering is how a caller finds out about the
        // folder's.
        ASSERT_TRUE(table.LockFile(deep, owner, memberToken, true, nullptr));
        EXPECT_TRUE(table.FindLock(docs)) << "\"" << docs << "/\" and \"" << docs << "\" are one entry";
        // With false the count takes in the path itself and the folders above it: one for the
        // member, two for the deep file with its own lock. With true, locks below the path count
        // too, so the top goes from none to two.
        EXPECT_EQ(table.LocksCovering(member, false).size(), 1u) << top;
        EXPECT_EQ(table.LocksCovering(deep, false).size(), 2u) << top;
        EXPECT_EQ(table.LocksCovering(top, false).size(), 0u) << top;
        EXPECT_EQ(table.LocksCovering(top, true).size(), 2u) << top;
        // "/Docsx" starts with the same letters as "/Docs" but is no part of it. A bare prefix
        // comparison would fail here.
        EXPECT_EQ(table.LocksCovering(docs + "x", true).size(), 0u) << "a sibling sharing the name's start";

        // A refresh through a member returns the folder's lock and takes none of its own.
        std::string refreshOwner, refreshed;
        const std::string ifText = "(<opaquelocktoken:" + folderToken + ">)";
        // The call names the member, but the If text carries the folder's token. The grant
        // therefore answers with that token, and a later unlock has to use it.
        ASSERT_TRUE(table.LockFile(member, refreshOwner, refreshed, true, ifText.c_str()));
        EXPECT_EQ(refreshed, folderToken);
        EXPECT_FALSE(table.FindLock(member));

        // memberToken belongs to Sub/b.txt, which does not lie above a.txt, so it unlocks nothing
        // here.
        EXPECT_FALSE(table.UnlockFile(member, memberToken.c_str())) << "a lock beside, not above";
        EXPECT_TRUE(table.UnlockFile(member, folderToken.c_str()));
        EXPECT_FALSE(table.FindLock(docs));
        // The folder's own lock is already gone at this point. RemoveLocks must still take the
        // lock of the file two levels down.
        table.RemoveLocks(docs);
        EXPECT_FALSE(table.FindLock(deep)) << top;
    }
}

// Each holder of a shared lock gives up its own hold; the lock goes with the last.
TEST(LockTable, SharedHoldersUnlockOneByOne)
{
    // Both holders carry the same token, so the table has to count holds rather than tokens. Two
    // grants make two holds and the refresh adds none: the first unlock leaves the lock, the
    // second removes it, and a third finds nothing and returns false.
    LockTable table;
    std::string owner1 = "a", token1, owner2 = "b", token2, refreshOwner, refreshed;
    ASSERT_TRUE(table.LockFile("f", owner1, token1, false, nullptr));
    ASSERT_TRUE(table.LockFile("f", owner2, token2, false, nullptr));
    const std::string ifText = "(<opaquelocktoken:" + token1 + ">)";
    ASSERT_TRUE(table.LockFile("f", refreshOwner, refreshed, false, ifText.c_str())) << "a refresh adds no holder";
    EXPECT_TRUE(table.UnlockFile("f", token1.c_str()));
    EXPECT_TRUE(table.FindLock("f"));
    EXPECT_TRUE(table.UnlockFile("f", token2.c_str()));
    EXPECT_FALSE(table.FindLock("f"));
    EXPECT_FALSE(table.UnlockFile("f", token2.c_str()));
}

TEST(LockTable, TimeOutFieldsAreBounded)
{
    // A readable number wins over "Infinite", and an unreadable item is passed over for the next:
    // "Second-abc, Second-30" gives 30. Zero is raised to 1. A number above the limit, or one too
    // long for any integer type, gives kMaxLockSeconds, as does a field with nothing usable in it.
    const struct
    {
        const char* field;
        std::uint32_t seconds;
    } cases[] = {
        {"", kMaxLockSeconds},
        {"Infinite", kMaxLockSeconds},
        {"Second-600", 600},
        {"second-42", 42},
        {"Infinite, Second-4100000000", kMaxLockSeconds},
        {"Infinite, Second-120", 120},
        {"Second-0", 1},
        {"Second-", kMaxLockSeconds},
        {"Second-abc, Second-30", 30},
        {"Second-99999999999999999999999", kMaxLockSeconds},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LockSecondsFromTimeout(c.field), c.seconds) << c.field;
}

// Locks run out on the table's own clock: an exclusive lock blocks others until its time has passed;
// a refresh (here of a folder's lock, through a member) starts it again; another shared holder
// never shortens it.
TEST(LockTable, LocksRunOutUnlessRefreshed)
{
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    // The table asks this function for the time, so moving now forward makes locks age without any
    // waiting. The capture is by reference, otherwise the table would keep seeing the starting
    // time.
    LockTable table([&] { return now; });
    std::string owner = "one", token, other = "two", otherToken;
    ASSERT_TRUE(table.LockFile("/a.txt", owner, token, true, nullptr, 30));
    now += 29s;
    EXPECT_FALSE(table.LockFile("/a.txt", other, otherToken, true, nullptr));
    // The lock was taken for 30 seconds and exactly 30 have passed. The end itself already counts
    // as run out, and from there on find, cover and unlock treat the lock as absent.
    now += 1s;
    EXPECT_FALSE(table.FindLock("/a.txt"));
    EXPECT_TRUE(table.LocksCovering("/", true).empty());
    EXPECT_FALSE(table.UnlockFile("/a.txt", token.c_str()));
    EXPECT_TRUE(table.LockFile("/a.txt", other, otherToken, true, nullptr));

    // Takes the folder lock for 10 seconds and keeps just the If text made from its token.
    const std::string folderIf = [&] {
        std::string t;
        std::string o = "f";
        EXPECT_TRUE(table.LockFile("/Docs", o, t, true, nullptr, 10));
        return "(<opaquelocktoken:" + t + ">)";
    }();
    now += 9s;
    std::string o, t;
    // Nine seconds into the folder's ten, the refresh starts a new ten. Nine seconds later the
    // lock is 18 seconds old and still holds, and one second after that it is gone.
    ASSERT_TRUE(table.LockFile("/Docs/new.txt", o, t, true, folderIf.c_str(), 10));
    now += 9s;
    EXPECT_EQ(table.LocksCovering("/Docs/new.txt", false).size(), 1u) << "refreshed 9 s ago for 10";
    now += 1s;
    EXPECT_TRUE(table.LocksCovering("/Docs/new.txt", false).empty());

    std::string s1 = "s1", s1Token, s2 = "s2", s2Token;
    ASSERT_TRUE(table.LockFile("/shared", s1, s1Token, false, nullptr, 100));
    // The second holder asks for 5 seconds while 100 are running. The record keeps 100, so the
    // lock is there after 99 seconds and gone after 100.
    ASSERT_TRUE(table.LockFile("/shared", s2, s2Token, false, nullptr, 5));
    LockRecord record;
    now += 99s;
    ASSERT_TRUE(table.FindLock("/shared", &record));
    EXPECT_EQ(record.seconds, 100u);
    now += 1s;
    EXPECT_FALSE(table.FindLock("/shared"));
}

TEST(LockTable, ManyThreadsAtOnce)
{
    LockTable table;
    std::atomic<int> grants{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&table, &grants, t] {
            for (int i = 0; i < 300; ++i) {
                // Seven names for 16 threads make the threads collide often. A refused request is
                // not tried again, so the number of grants differs from run to run and is merely
                // checked to be above zero.
                const std::string name = "file" + std::to_string(i % 7);
                std::string owner = "t" + std::to_string(t), token;
                if (table.LockFile(name, owner, token, true, nullptr)) {
                    ++grants;
                    LockRecord record;
                    if (table.FindLock(name, &record)) {
                        // 32 hex digits and four hyphens make 36 characters. A record copied while
                        // another thread was changing it could show a different length.
                        EXPECT_EQ(record.token.size(), 36u);
                    }
                    table.UnlockFile(name, token.c_str());
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(grants.load(), 0);
    // A thread unlocks what it was granted within the same round, so once the threads are joined
    // no name may still be locked.
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(table.FindLock("file" + std::to_string(i)));
}

} // namespace
} // namespace zxp::roam
