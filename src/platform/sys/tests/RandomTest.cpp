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

} // namespace
} // namespace zxp::platform
