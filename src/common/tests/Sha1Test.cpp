/*
 * Checks the SHA-1 class against published digests, against OpenSSL on random data cut into random
 * pieces, and at the point where its byte counter overflows. The digest tests feed Update and then
 * compare the result of Final as hex text.
 */
#include "common/Sha1.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zxp {
namespace {

// Writes the high half of each byte first, so 0x0A becomes "0a". The pointer must lead to
// kDigestSize bytes.
std::string hex(const std::uint8_t* d)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < CSHA1::kDigestSize; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

TEST(Sha1Test, FipsVectors)
{
    // The 56-byte input leaves no room for the 8-byte length in its 64-byte block, so padding
    // spills into a second one. The empty input hashes padding alone.
    struct Case
    {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Case& c : cases) {
        CSHA1 s;
        s.Update(c.input.data(), static_cast<std::uint32_t>(c.input.size()));
        EXPECT_EQ(hex(s.Final()), c.digest) << c.input.size();
    }
}

TEST(Sha1Test, RandomInputsInRandomPiecesMatchOpenSsl)
{
    // The fixed seed repeats the same inputs on each run, so a reported round can be reproduced.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::uint8_t> data(rng() % 700);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        CSHA1 s;
        std::size_t at = 0;
        while (at < data.size()) {
            // Pieces run from 0 to 129 bytes, which covers empty updates and pieces spanning more
            // than two blocks. A piece of 0 just draws again.
            const std::size_t piece = std::min<std::size_t>(data.size() - at, rng() % 130);
            s.Update(data.data() + at, static_cast<std::uint32_t>(piece));
            at += piece;
        }
        std::uint8_t expected[SHA_DIGEST_LENGTH];
        SHA1(data.data(), data.size(), expected);
        ASSERT_EQ(hex(s.Final()), hex(expected)) << "round " << round << ", " << data.size() << " bytes";
    }
}

TEST(Sha1Test, TheByteCountCarriesIntoItsHighWord)
{
    CSHA1 s;
    // 16 below the wrap: adding 32 leaves 0x10 in the low word and carries 1 into the high one.
    s.countLow = 0xFFFFFFF0u;
    const std::uint8_t bytes[32] = {};
    s.Update(bytes, 32);
    EXPECT_EQ(s.countHigh, 1u);
    EXPECT_EQ(s.countLow, 0x10u);
    s.Wipe();
    for (std::uint32_t word : s.state)
        EXPECT_EQ(word, 0u);
}

} // namespace
} // namespace zxp
