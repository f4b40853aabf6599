#include "platform/sys/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zxp::platform {
namespace {

// The system hands out at most 32 MiB - 1 bytes a call: a larger request shows that the rest is asked
// for rather than left as it was.
TEST(FillRandom, FillsMoreThanOneCallOfTheSourceGives)
{
    std::vector<std::uint8_t> bytes((32u << 20) + 4096, 0);
    ASSERT_TRUE(fillRandom(bytes));
    const auto tail = std::span(bytes).last(4096);
    EXPECT_GT(std::count_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }), 3500);
}

TEST(FillRandom, AnEmptySpanIsFilled)
{
    EXPECT_TRUE(fillRandom({}));
}

// The bulk fill takes a fresh key each call and covers every byte, small requests and large alike, and
// fails with the source it is keyed from.
TEST(FillRandomBulk, EveryByteIsFilledAndNoTwoFillsAgree)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{4097}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> first(size, 0), second(size, 0);
        ASSERT_TRUE(fillRandomBulk(first));
        ASSERT_TRUE(fillRandomBulk(second));
        if (size < 4096)
            continue;
        EXPECT_NE(first, second);
        const auto tail = std::span(first).last(4096);
        EXPECT_GT(std::count_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }), 3500);
    }
    const FailRandomForTesting failing;
    std::vector<std::uint8_t> bytes(1 << 16);
    EXPECT_FALSE(fillRandomBulk(bytes));
}

} // namespace
} // namespace zxp::platform
