#include "enterprise/client/core/Base32.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zxp::enterprise {
namespace {

struct Decoded
{
    int result;
    bool error;
    std::vector<std::uint8_t> bytes;
};

Decoded decode(const std::string& text)
{
    std::array<std::uint8_t, 64> out{};
    bool error = false;
    std::uint32_t count = 0;
    const int result = DecodeBase32(std::span(text.c_str(), text.size() + 1), out, error, count);
    return {result, error, std::vector<std::uint8_t>(out.begin(), out.begin() + count)};
}

TEST(Base32, DecodesGroupsPaddingAndAliases)
{
    using B = std::vector<std::uint8_t>;
    struct Case
    {
        std::string text;
        int result;
        bool error;
        B bytes;
    };
    const Case cases[] = {
        // "CSQPYRK1" is the Crockford form of "fooba".
        {"CSQPYRK1", kBase32End, false, {'f', 'o', 'o', 'b', 'a'}},
        {"csqpyrk1", kBase32End, false, {'f', 'o', 'o', 'b', 'a'}},
        {"CS-QP YRK1", kBase32End, false, {'f', 'o', 'o', 'b', 'a'}},
        {"CR======", 1, false, {'f'}},
        {"CSQG====", 2, false, {'f', 'o'}},
        {"CSQPY===", 3, false, {'f', 'o', 'o'}},
        {"CSQPYRG=", 4, false, {'f', 'o', 'o', 'b'}},
        // A full group, then a group that starts with '='.
        {"CSQPYRK1======", kBase32BadPadding, true, {'f', 'o', 'o', 'b', 'a'}},
        // 'O' and 'o' are 0, 'I', 'i', 'L' and 'l' are 1, 'U' is 'V'.
        {"0000000O", kBase32End, false, {0, 0, 0, 0, 0}},
        {"oOIiLl1U", kBase32End, false, {0x00, 0x02, 0x10, 0x84, 0x3B}},
        {"", kBase32End, false, {}},
        // '=' where a character must stand, or a group cut by the end.
        {"C=======", kBase32BadPadding, true, {}},
        {"CSQ=====", kBase32BadPadding, true, {}},
        {"CSQPYR==", kBase32BadPadding, true, {}},
        {"CSQ", kBase32End, true, {}},
        {"CSQPYRK1CS", kBase32End, true, {'f', 'o', 'o', 'b', 'a'}},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.text);
        EXPECT_EQ(d.result, c.result) << c.text;
        EXPECT_EQ(d.error, c.error) << c.text;
        EXPECT_EQ(d.bytes, c.bytes) << c.text;
    }
}

TEST(Base32, ARecoveryStringOf36BytesFitsTheBufferItsHandlerGives)
{
    // 36 bytes: seven full groups and one of two characters, padded as the handler pads it.
    std::string text(56, 'Z');
    text += "ZZ======";
    std::vector<std::uint8_t> out(text.size() / 8 * 5 + 5);
    bool error = false;
    std::uint32_t count = 0;
    EXPECT_EQ(DecodeBase32(std::span(text.c_str(), text.size() + 1), out, error, count), 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(count, 36u);

    // A buffer too small for the next group is an error, never an overrun.
    std::array<std::uint8_t, 7> small{};
    EXPECT_EQ(DecodeBase32(std::span(text.c_str(), text.size() + 1), small, error, count), kBase32BadPadding);
    EXPECT_TRUE(error);
    EXPECT_EQ(count, 5u);
}

} // namespace
} // namespace zxp::enterprise
