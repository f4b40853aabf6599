#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "devices/kernel/Pool.h"
#include "disk/driver/Entropy.h"

namespace zxp::fde {
namespace {

bool allZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A pool that has been fed enough to give output at once.
class ReadyPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pool.allocateKeySchedule());
        while (m_pool.statistics().mixes < ZxpFdeEntropyPool::kMixesBeforeOutput)
            ASSERT_TRUE(m_pool.GatherEntropy());
    }
    ZxpFdeEntropyPool m_pool;
};

TEST(EntropyPool, NoOutputBeforeEnoughMixesAndNoneWithoutHashObjects)
{
    ZxpFdeEntropyPool pool;
    ASSERT_TRUE(pool.allocateKeySchedule());
    std::vector<std::uint8_t> out(16, 0xCC);
    {
        kernel::ScopedPoolFault noHash(ZxpFdeEntropyPool::kHashObjectTag);
        EXPECT_FALSE(pool.GenerateRandomBytes(out.data(), out.size()));
    }
    EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xCC));
    EXPECT_EQ(pool.statistics().mixes, 0u); // a mix that could not be made is not counted
    EXPECT_EQ(pool.statistics().outputBlocks, 0u);

    // Once objects can be made again, the request waits for the mixes and then answers.
    EXPECT_TRUE(pool.GenerateRandomBytes(out.data(), out.size()));
    EXPECT_GE(pool.statistics().mixes, ZxpFdeEntropyPool::kMixesBeforeOutput);
    EXPECT_NE(out, std::vector<std::uint8_t>(16, 0xCC));
}

TEST_F(ReadyPool, ARequestOf33BytesTakesTwoBlocks)
{
    std::vector<std::uint8_t> a(33), b(33);
    const auto before = m_pool.statistics().outputBlocks;
    ASSERT_TRUE(m_pool.GenerateRandomBytes(a.data(), a.size()));
    EXPECT_EQ(m_pool.statistics().outputBlocks - before, 2u);
    ASSERT_TRUE(m_pool.GenerateRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_FALSE(allZero(a));
}

TEST_F(ReadyPool, TheTenthBlockStirsThePoolBeforeTheSlicesStartAgain)
{
    // Every request stirs once before and once after; the tenth block in between adds one.
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {32, 2}, {9 * 32, 2}, {10 * 32, 3}, {11 * 32, 3}, {21 * 32, 4}};
    for (const auto& [length, stirs] : cases) {
        std::vector<std::uint8_t> out(length);
        const auto before = m_pool.statistics().stirs;
        ASSERT_TRUE(m_pool.GenerateRandomBytes(out.data(), out.size()));
        EXPECT_EQ(m_pool.statistics().stirs - before, stirs) << length;
    }
}

TEST_F(ReadyPool, KeyScheduleIsWipedAfterEveryRequest)
{
    std::vector<std::uint8_t> out(100);
    ASSERT_TRUE(m_pool.GenerateRandomBytes(out.data(), out.size()));
    EXPECT_EQ(m_pool.keyScheduleBuffer().size(), ZxpFdeEntropyPool::kKeyScheduleSize);
    EXPECT_TRUE(allZero(m_pool.keyScheduleBuffer()));
}

TEST_F(ReadyPool, ARequestThatLosesItsHashObjectFailsAndLeavesNothingUsable)
{
    std::vector<std::uint8_t> out(64, 0xCC);
    {
        // The stir before the output gets its object; the request's own object does not.
        kernel::ScopedPoolFault noHash(ZxpFdeEntropyPool::kHashObjectTag, 1, 1);
        EXPECT_FALSE(m_pool.GenerateRandomBytes(out.data(), out.size()));
    }
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, 0xCC));
    EXPECT_TRUE(allZero(m_pool.keyScheduleBuffer()));
}

TEST(EntropyPool, NoKeyScheduleMeansNoOutput)
{
    ZxpFdeEntropyPool pool;
    std::vector<std::uint8_t> out(8);
    EXPECT_FALSE(pool.GenerateRandomBytes(out.data(), out.size()));
    EXPECT_TRUE(pool.GenerateRandomBytes(out.data(), 0));
}

} // namespace
} // namespace zxp::fde
