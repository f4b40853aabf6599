/*
 * Checks the scrambling chains against a plain byte-by-byte model and against fixed bytes. The
 * model draws from the same generator and seed as the code under test, so it proves the chaining,
 * while the literal values pin down the generator and the seed.
 */
#include "file-api/Scramble.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace zxp::maf;

namespace {

// The chains byte by byte, exactly as the format describes them.
std::vector<std::uint8_t> referenceForward(std::vector<std::uint8_t> data)
{
    FormatRandom random(kScrambleSeed);
    std::uint8_t prev = kScrambleSeed;
    for (auto& b : data) {
        // prev is the scrambled byte just written, not the plain one, so each output depends on
        // all bytes before it.
        b = static_cast<std::uint8_t>((random.next() & 0xFF) ^ static_cast<std::uint8_t>(~b) ^ prev);
        prev = b;
    }
    return data;
}

std::vector<std::uint8_t> sample(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    return v;
}

TEST(FormatRandom, DrawsBits16To30OfTheNextState)
{
    FormatRandom r(1);
    // state 1 → 0x343FD + 0x269EC3 = 0x29E2C0 → bits 16-30 = 0x29
    EXPECT_EQ(r.next(), 0x29u);
    EXPECT_EQ(r.state(), 0x0029E2C0u);
    FormatRandom big(0xFFFFFFFF);
    big.next();
    // The state wraps modulo 2^32: here it becomes 0x269EC3 - 0x343FD = 0x235AC6.
    EXPECT_EQ(big.state(), 0xFFFFFFFFu * 0x343FDu + 0x269EC3u);
}

TEST(BodyChain, MatchesTheByteByByteChainForEveryLengthAndCut)
{
    for (std::size_t n : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 127u, 128u, 1000u}) {
        const std::vector<std::uint8_t> plain = sample(n);
        const std::vector<std::uint8_t> expected = referenceForward(plain);
        for (std::size_t cut : {std::size_t{0}, n / 3, n / 2 + 1, n}) {
            // n / 2 + 1 passes the end when n is 0.
            cut = std::min(cut, n);
            std::vector<std::uint8_t> data = plain;
            // One object takes both parts, so generator state and previous byte must carry over
            // the cut.
            BodyChain forward;
            forward.forward(std::span(data).first(cut));
            forward.forward(std::span(data).subspan(cut));
            ASSERT_EQ(data, expected) << n << " cut at " << cut;

            BodyChain reverse;
            // Cut at the mirrored place: for n = 1000 and cut = 333, forward splits 333 + 667 and
            // reverse 667 + 333.
            reverse.reverse(std::span(data).first(n - cut));
            reverse.reverse(std::span(data).subspan(n - cut));
            ASSERT_EQ(data, plain) << n << " cut at " << n - cut;
        }
    }
}

TEST(HeaderScramble, IsFixedForGood)
{
    // Written files depend on these bytes: the seed and the generator never change.
    std::vector<std::uint8_t> zeros(16, 0);
    headerScramble(zeros);
    const std::vector<std::uint8_t> expected = referenceForward(std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(zeros, expected);
    // Unlike the model, these literals do not move along when the seed or generator is changed.
    const std::vector<std::uint8_t> golden = {0x1B, 0x32, 0x37, 0xDB, 0x8C, 0x88, 0xB7, 0x2D,
                                              0xDC, 0xD6, 0xA0, 0x77, 0x21, 0x67, 0x5C, 0x81};
    EXPECT_EQ(zeros, golden);
    headerUnscramble(zeros);
    EXPECT_EQ(zeros, std::vector<std::uint8_t>(16, 0));
}

} // namespace
