/*
 * Checks the lock table through its public calls: the form of tokens, sharing, the grant rules,
 * removal and use from many threads. Each test, and each row of the grant table, starts with an
 * empty table of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media/reader/core/LockTable.h"

namespace zxp::roam {
namespace {

TEST(LockTable, TokensAreVersion4GuidText)
{
    // The pattern pins the version digit 4 at the start of the third group and the variant digit
    // 8, 9, A or B at the start of the fourth.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const std::string a = NewLockToken(), b = NewLockToken();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(LockTable, SharedLocksShareTheFirstToken)
{
    LockTable table;
    std::string owner1 = "alice", token1, owner2 = "bob", token2;
    ASSERT_TRUE(table.LockFile("/a.txt", owner1, token1, false, nullptr));
    // Bob's request is granted but adds no record: he is handed alice's name and token in place of
    // his own.
    ASSERT_TRUE(table.LockFile("/a.txt", owner2, token2, false, nullptr));
    EXPECT_EQ(token2, token1);
    EXPECT_EQ(owner2, "alice");
    LockRecord record;
    ASSERT_TRUE(table.FindLock("/a.txt", &record));
    EXPECT_FALSE(record.exclusive);
    EXPECT_EQ(record.token, token1);
}

// Any exclusive party blocks the second request unless it quotes the first token. In the last row
// an exclusive request with the token is granted, yet the record stays shared.
TEST(LockTable, GrantRules)
{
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
        const std::string ifText = "(<opaquelocktoken:" + token + ">)";
        // The other text is present but names no token, so it must count for nothing.
        EXPECT_EQ(table.LockFile("f", owner2, token2, c.secondExclusive, c.ifHoldsToken ? ifText.c_str() : "(<x>)"),
                  c.granted)
            << c.firstExclusive << c.secondExclusive << c.ifHoldsToken;
        if (!c.granted) {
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
    std::string owner(300, 'x'), token;
    ASSERT_TRUE(table.LockFile("f", owner, token, true, nullptr));
    LockRecord record;
    ASSERT_TRUE(table.FindLock("f", &record));
    EXPECT_EQ(record.owner.size(), kMaxLockOwner);

    // A well-formed token that belongs to no lock here must leave the lock in place.
    table.UnlockFile("f", "00000000-0000-4000-8000-000000000000");
    EXPECT_TRUE(table.FindLock("f"));
    std::string lower = token;
    // tolower needs a value in the unsigned char range, hence the inner cast.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    table.UnlockFile("f", lower.c_str());
    EXPECT_FALSE(table.FindLock("f"));

    ASSERT_TRUE(table.LockFile("g", owner, token, true, nullptr));
    table.UnlockFile("g", nullptr);
    EXPECT_FALSE(table.FindLock("g"));
    table.UnlockFile("never", nullptr); // no lock: nothing happens
}

// Sixteen threads compete for seven names. A refused thread just goes on to the next name, and a
// granted one removes its own lock, so the table must end up empty whatever the order.
TEST(LockTable, ManyThreadsAtOnce)
{
    LockTable table;
    std::atomic<int> grants{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&table, &grants, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string name = "file" + std::to_string(i % 7);
                std::string owner = "t" + std::to_string(t), token;
                if (table.LockFile(name, owner, token, true, nullptr)) {
                    ++grants;
                    LockRecord record;
                    if (table.FindLock(name, &record)) {
                        EXPECT_EQ(record.token.size(), 36u);
                    }
                    table.UnlockFile(name, token.c_str());
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(grants.load(), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_FALSE(table.FindLock("file" + std::to_string(i)));
}

} // namespace
} // namespace zxp::roam
