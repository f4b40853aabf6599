/*
 * Drives a TokenList against an in-memory token library, so the expected order, current token and
 * contexts are known exactly. Each test builds a FakeLibrary, passes its callbacks to a list, then
 * feeds the list an enumeration or single events and compares what it reports. The last test has
 * two threads read the list while the main thread changes it.
 */
#include "enterprise/client/core/TokenList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace zxp::enterprise {
namespace {

// A token library double: the tokens present, in order, and a failure to give on a search.
struct FakeLibrary
{
    std::vector<std::uint32_t> present;
    std::uint32_t failNextWith = 0;
    int nextCalls = 0;

    // The lambdas capture this, so the FakeLibrary must outlive the list and stay in place; in
    // return, a change to present or failNextWith shows on the next call.
    TokenCalls calls()
    {
        TokenCalls c;
        c.findFirst = [this](std::uint32_t& serial) {
            if (present.empty())
                return kTokenSearchEnd;
            serial = present[0];
            return 0u;
        };
        c.findNext = [this](std::uint32_t& serial) {
            ++nextCalls;
            if (failNextWith != 0)
                return failNextWith;
            // Looks the serial up by value: among {5, 0x80000001}, 5 leads to 0x80000001, while
            // the last or an unknown serial gives the end code. Writing i + 1 < size keeps an
            // empty vector from wrapping below zero.
            for (std::size_t i = 0; i + 1 < present.size(); ++i)
                if (present[i] == serial) {
                    serial = present[i + 1];
                    return 0u;
                }
            return kTokenSearchEnd;
        };
        c.contextFor = [](std::uint32_t serial, std::uint64_t& context) {
            // The context is written even for 0xDEAD, so only the returned status tells a caller
            // that it must not be used.
            context = 0x1000 + serial;
            return serial == 0xDEAD ? 0xC01C0001u : 0u;
        };
        c.nameOf = [](std::uint32_t serial, char* name, std::uint32_t capacity) {
            if (serial == 0x80000007)
                return 0xC01C0001u;
            std::snprintf(name, capacity, "token-%08x-and-more", serial);
            return 0u;
        };
        return c;
    }
};

std::vector<std::uint32_t> serials(const TokenList& list)
{
    std::vector<std::uint32_t> out;
    for (const TokenEntry& e : list.Entries())
        out.push_back(e.serial);
    return out;
}

TEST(TokenList, KeepsArrivalOrderAndChoosesTheFirstKeyFileToken)
{
    FakeLibrary lib;
    lib.present = {0x00000005, 0x80000001, 0x80000002};
    TokenList list(lib.calls());
    ASSERT_EQ(list.Enumerate(), 0u);
    ASSERT_EQ(list.SelectCurrent(), 0u);
    EXPECT_EQ(list.CurrentSerial(), 0x80000001u);
    const TokenEntry first = list.Entries()[0];
    EXPECT_EQ(first.context, 0x1005u);
    EXPECT_STREQ(first.name.data(), "token-00000005-a"); // 16 characters at most

    // An arrival of a listed token lists it once; a name that cannot be read stays empty.
    EXPECT_FALSE(list.OnEvent(0x80000001, kTokenArrived));
    EXPECT_FALSE(list.OnEvent(0x80000007, kTokenArrived));
    EXPECT_EQ(serials(list), (std::vector<std::uint32_t>{0x5, 0x80000001, 0x80000002, 0x80000007}));
    EXPECT_EQ(list.Entries()[3].name[0], '\0');
    // A token whose context cannot be had is not listed.
    EXPECT_NE(list.Add(0xDEAD), 0u);

    // Removing the current token makes the next key-file token current; bit 31 clear never is.
    EXPECT_FALSE(list.OnEvent(0x80000001, kTokenRemoved));
    EXPECT_EQ(list.CurrentSerial(), 0x80000002u);
    list.OnEvent(0x80000002, kTokenRemoved);
    list.OnEvent(0x80000007, kTokenRemoved);
    EXPECT_FALSE(list.CurrentSerial());
    EXPECT_EQ(list.SelectCurrent(), 1u);
    EXPECT_EQ(serials(list), std::vector<std::uint32_t>{0x5});

    // Only a login asks for a check.
    EXPECT_TRUE(list.OnEvent(0x80000001, kTokenLoggedIn));
    EXPECT_FALSE(list.OnEvent(0x80000001, kTokenLoggedOut));
    EXPECT_FALSE(list.OnEvent(0x80000001, 99));
}

TEST(TokenList, EnumerationEndsOnAnyFailure)
{
    FakeLibrary lib;
    TokenList list(lib.calls());
    EXPECT_EQ(list.Enumerate(), kTokenSearchEnd); // no token: empty, no current one
    EXPECT_TRUE(list.Entries().empty());

    lib.present = {0x80000001, 0x80000002};
    lib.failNextWith = 0xC01C0009;
    // The first token is already listed when findNext fails, so the answer is still 0 with one
    // entry; the single call shows that the search is not retried.
    EXPECT_EQ(list.Enumerate(), 0u);
    EXPECT_EQ(lib.nextCalls, 1);
    EXPECT_EQ(serials(list), std::vector<std::uint32_t>{0x80000001});
}

// Timing varies, so no fixed contents are expected, only what must hold at every moment: context
// equals 0x1000 plus serial, and a current token has its bit set.
TEST(TokenList, ReadersOnOtherThreadsSeeWholeEntries)
{
    FakeLibrary lib;
    TokenList list(lib.calls());
    std::atomic<bool> stop{false};
    auto reader = [&] {
        while (!stop.load()) {
            if (std::optional<TokenEntry> current = list.Current()) {
                EXPECT_NE(current->serial & kCurrentTokenBit, 0u);
            }
            for (const TokenEntry& e : list.Entries())
                EXPECT_EQ(e.context, 0x1000u + e.serial);
        }
    };
    std::thread a(reader), b(reader);
    for (std::uint32_t round = 0; round < 2000; ++round) {
        // Serials cycle through 0x80000000 to 0x80000006. The one added in round 0 is removed in
        // round 4, so about four stay listed while the list keeps changing.
        const std::uint32_t serial = 0x80000000 | (round % 7);
        list.OnEvent(serial, kTokenArrived);
        list.OnEvent(0x80000000 | ((round + 3) % 7), kTokenRemoved);
    }
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    a.join();
    b.join();
}

} // namespace
} // namespace zxp::enterprise
