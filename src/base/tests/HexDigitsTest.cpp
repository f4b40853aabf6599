/*
 * Checks the hex helpers: single digits, runs of bytes and GUID text. Each part is given good
 * input in mixed case and input that must be refused.
 */
#include "base/HexDigits.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

TEST(HexDigits, DigitsOfBothCasesAndNothingElse)
{
    const std::string digits = "0123456789abcdefABCDEF";
    // The capitals start at index 16, so 'A' gives 16 - 6 = 10.
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(zxp::hexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6) << digits[i];
    // Most of these characters sit next to a valid range, such as '/' and ':' around the digits.
    // The explicit length keeps the embedded NUL from ending the string.
    for (char c : std::string("gG/:@`-x \0\xff", 12))
        EXPECT_EQ(zxp::hexDigitValue(c), -1) << static_cast<int>(c);
    // Only the low four bits count: 0xAB gives the digit for 0xB.
    EXPECT_EQ(zxp::hexDigitChar(0xAB), 'b');
    EXPECT_EQ(zxp::hexDigitChar(0xA, true), 'A');
}

TEST(HexDigits, DecodeStopsAtTheFirstBadDigit)
{
    std::uint8_t out[3] = {};
    EXPECT_TRUE(zxp::decodeHexBytes("00fF7a", out, 3));
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x7A);
    // The last text has five digits, so the sixth place holds a NUL, which is no digit.
    for (const char* bad : {"0g0000", "00 000", "0000f\0"})
        EXPECT_FALSE(zxp::decodeHexBytes(bad, out, 3)) << bad;
}

TEST(HexDigits, GuidTextBecomesTheStoredForm)
{
    const std::string text = "c12a7328-F81F-11d2-ba4b-00a0c93ec93b";
    std::array<std::uint8_t, 16> stored{};
    ASSERT_TRUE(zxp::parseGuidText(text.data(), text.size(), stored.data()));
    // The first three groups are stored little-endian, so c12a7328 becomes 28 73 2A C1; the last
    // two keep the order of the text.
    const std::array<std::uint8_t, 16> expected = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                   0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(stored, expected);
    // The first text has the right length, 36, but lacks the first dash; the next two are one
    // character short and one too long.
    for (const std::string bad : {"c12a7328f81f-11d2-ba4b-00a0c93ec93b-", "c12a7328-f81f-11d2-ba4b-00a0c93ec93",
                                  "c12a7328-f81f-11d2-ba4b-00a0c93ec93bb", "c12a7328-f81f-11d2-ba4b-00a0c93ec9zb",
                                  "c12a7328-f81f-11d2+ba4b-00a0c93ec93b"})
        EXPECT_FALSE(zxp::parseGuidText(bad.data(), bad.size(), stored.data())) << bad;
}

} // namespace
