/*
 * Holds the fast chain code to a plain reference that works one byte at a time on top of LcgRand.
 * The tests first pin the generator itself, then compare whole buffers, then check that split
 * buffers and unusual keys give the same bytes. Inputs come from a seeded generator, so a failing
 * case can be repeated.
 */
#include "base/scramble/ByteChain.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace zxp::scramble;

namespace {

// The chain one byte at a time, as written down: what the vectorised code must equal.
std::vector<std::uint8_t> referenceForward(std::uint32_t key, std::vector<std::uint8_t> data)
{
    std::int32_t state = static_cast<std::int32_t>(key & 0xFFFF);
    auto previous = static_cast<std::uint8_t>(key);
    for (auto& b : data) {
        // LcgRand returns 15 bits and the cast keeps the low 8, which are bits 16-23 of the state,
        // the same bits the block code takes.
        const auto r = static_cast<std::uint8_t>(LcgRand(state));
        b = static_cast<std::uint8_t>(r ^ previous ^ static_cast<std::uint8_t>(~b));
        previous = b;
    }
    return data;
}

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

} // namespace

TEST(ByteChain, LcgRandIsTheCRuntimeSequence)
{
    // From state 1 the new state is 214013 + 2531011 = 2745024, and shifting that right by 16
    // gives 41.
    std::int32_t state = 1;
    EXPECT_EQ(LcgRand(state), 41);
    EXPECT_EQ(LcgRand(state), 18467);
    EXPECT_EQ(LcgRand(state), 6334);
}

TEST(ByteChain, EqualsTheByteByByteChainForManySizesAndKeys)
{
    // The sizes lie around the 64-byte block: 63 runs only the byte loop, 64 only the block loop,
    // 65 both, and 4099 is 64 blocks and 3 bytes.
    for (const std::uint32_t key : {0u, 0xA5u, 0x1234u, 0xFFFFFFFFu})
        for (const std::size_t n : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 128u, 1000u, 4099u}) {
            const auto plain = randomBytes(n, static_cast<std::uint32_t>(n + key));
            auto data = plain;
            ChainScramble(key, data.data(), static_cast<std::int32_t>(n));
            EXPECT_EQ(data, referenceForward(key, plain)) << key << " " << n;
            ChainUnscramble(key, data.data(), static_cast<std::int32_t>(n));
            EXPECT_EQ(data, plain) << key << " " << n;
        }
}

TEST(ByteChain, OnlyTheSameKeyUndoesIt)
{
    const auto plain = randomBytes(200, 3);
    auto data = plain;
    ChainScramble(0x4711, data.data(), 200);
    EXPECT_NE(data, plain);
    ChainUnscramble(0x4712, data.data(), 200);
    EXPECT_NE(data, plain);
}

TEST(ByteChain, PiecesWithTheSavedStateEqualOneCall)
{
    const auto plain = randomBytes(100, 9);
    auto whole = plain;
    ChainScramble(0xBEEF, whole.data(), 100);

    auto pieces = plain;
    // Junk on purpose: the non-zero key of the first call must make both values irrelevant.
    std::uint8_t previous = 0x77;
    std::int32_t state = 0x1234567;
    // No piece reaches 64 bytes, so all of them take the byte loop, while the whole buffer above
    // takes one block and 36 single bytes.
    ChainScrambleStateful(0xBEEF, pieces.data(), 30, previous, state);
    ChainScrambleStateful(0, pieces.data() + 30, 30, previous, state);
    ChainScrambleStateful(0, pieces.data() + 60, 0, previous, state); // an empty piece keeps the chain
    ChainScrambleStateful(0, pieces.data() + 60, 40, previous, state);
    EXPECT_EQ(pieces, whole);

    // Other cuts than when scrambling: only the order of the bytes matters, not where the pieces
    // end.
    ChainUnscrambleStateful(0xBEEF, pieces.data(), 50, previous, state);
    ChainUnscrambleStateful(0, pieces.data() + 50, 50, previous, state);
    EXPECT_EQ(pieces, plain);
}

TEST(ByteChain, KeyZeroAndKeysWithoutLowBitsStartFromZero)
{
    const auto plain = randomBytes(50, 5);
    auto fromZero = plain;
    ChainScramble(0, fromZero.data(), 50);
    // 0x10000 is a key (a new chain) whose start is state 0 and previous byte 0.
    auto stateful = plain;
    std::uint8_t previous = 0x99;
    std::int32_t state = 777;
    // Were the key masked to 16 bits before the test for zero, this call would continue from 0x99
    // and 777 instead of starting afresh.
    ChainScrambleStateful(0x10000, stateful.data(), 50, previous, state);
    EXPECT_EQ(stateful, fromZero);
    // A negative length changes nothing.
    auto untouched = plain;
    ChainScramble(0xA5, untouched.data(), -5);
    EXPECT_EQ(untouched, plain);
}
