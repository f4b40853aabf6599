/*
 * Checks the CRC-32 that guards a 512-byte block, whose last four bytes hold the check word.
 * Random blocks are compared with zlib, and further tests cover stale check words and single
 * flipped bits. ZxpBlockCrc32 both returns the value and stores it in the block, so it has to run
 * before ZxpBlockCrc32Valid can succeed.
 */
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "formats/disk/BlockCrc.h"

namespace zxp::disk {
namespace {

// Without the final inversion the register of "abc" is the usual CRC-32 0x352441C2 inverted.
TEST(BlockCrc, RegisterHasNoFinalInversion)
{
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, "abc", 3), 0xCADBBE3Du);
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, "", 0), 0xFFFFFFFFu);
}

TEST(BlockCrc, MatchesZlibOverTheBlockWithItsCheckWordZeroed)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 8; ++round) {
        std::uint8_t block[512];
        for (auto& b : block)
            b = static_cast<std::uint8_t>(rng());
        std::uint8_t zeroed[512];
        std::memcpy(zeroed, block, sizeof block);
        std::memset(zeroed + 508, 0, 4);
        // zlib inverts its result at the end; the complement undoes that and gives the bare
        // register.
        const auto expected = static_cast<std::uint32_t>(~crc32(0, zeroed, sizeof zeroed));

        EXPECT_EQ(ZxpBlockCrc32Compute(block), expected);
        EXPECT_EQ(ZxpBlockCrc32(block), expected);
        // Stored little-endian at 508.
        EXPECT_EQ(block[508] | block[509] << 8 | block[510] << 16 | static_cast<std::uint32_t>(block[511]) << 24,
                  expected);
        EXPECT_TRUE(ZxpBlockCrc32Valid(block));
    }
}

TEST(BlockCrc, IgnoresWhateverTheCheckWordHeld)
{
    std::uint8_t a[512] = {'Z', 'X', 'S', 'B'}, b[512] = {'Z', 'X', 'S', 'B'};
    std::memset(b + 508, 0xEE, 4);
    EXPECT_EQ(ZxpBlockCrc32(a), ZxpBlockCrc32(b));
}

TEST(BlockCrc, AnyFlippedBitIsNoticed)
{
    std::uint8_t block[512] = {'Z', 'X', 'U', 'B', 0, 2, 1, 0};
    ZxpBlockCrc32(block);
    // A step of 97 bits tries 43 positions. The last, bit 4074, is in byte 509, so the check word
    // itself is hit too.
    for (std::size_t bit = 0; bit < 512 * 8; bit += 97) {
        block[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(ZxpBlockCrc32Valid(block)) << bit;
        block[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    EXPECT_TRUE(ZxpBlockCrc32Valid(block));
}

} // namespace
} // namespace zxp::disk
