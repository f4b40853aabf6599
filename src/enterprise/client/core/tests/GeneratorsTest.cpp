#include "enterprise/client/core/Generators.h"

#include "platform/sys/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace zxp::enterprise {
namespace {

struct Classes
{
    bool lower = false, upper = false, digit = false, symbol = false, other = false;
};

Classes classesOf(const char* text)
{
    Classes c;
    for (; *text != '\0'; ++text) {
        const char ch = *text;
        if (ch >= 'a' && ch <= 'z')
            c.lower = true;
        else if (ch >= 'A' && ch <= 'Z')
            c.upper = true;
        else if (ch >= '0' && ch <= '9')
            c.digit = true;
        else if (ch >= '#' && ch <= '&')
            c.symbol = true;
        else
            c.other = true;
    }
    return c;
}

TEST(Generators, EveryPasswordMeetsItsFlags)
{
    struct Case
    {
        std::uint32_t flags;
        std::uint32_t length;
        std::size_t expectedLength;
        bool needLower, needUpper, needDigit, needSymbol, symbolsAllowed;
    };
    const Case cases[] = {
        {0, 12, 12, false, false, false, false, false},
        {0xA7, 8, 8, true, true, true, false, false},
        {0x4F, 8, 8, false, false, false, true, true},
        {0xEF, 6, 6, true, true, true, true, true},
        // Requirements make a too-short request longer; both cases need two characters.
        {0x83, 1, 2, true, true, false, false, false},
        {0xEF, 1, 4, true, true, true, true, true},
        {0x24 | 0x07, 0, 1, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 200; ++round) {
            std::array<char, 32> buffer{};
            ASSERT_TRUE(GeneratePassword(buffer, c.length, c.flags)) << std::hex << c.flags;
            ASSERT_EQ(std::strlen(buffer.data()), c.expectedLength) << std::hex << c.flags;
            const Classes seen = classesOf(buffer.data());
            EXPECT_FALSE(seen.other);
            EXPECT_TRUE(!c.needLower || seen.lower) << buffer.data();
            EXPECT_TRUE(!c.needUpper || seen.upper) << buffer.data();
            EXPECT_TRUE(!c.needDigit || seen.digit) << buffer.data();
            EXPECT_TRUE(!c.needSymbol || seen.symbol) << buffer.data();
            EXPECT_TRUE(c.symbolsAllowed || !seen.symbol) << buffer.data();
        }
    }
}

TEST(Generators, ABufferWithoutRoomOrAFailingSourceGivesNothing)
{
    std::array<char, 8> small{};
    small.fill('x');
    EXPECT_FALSE(GeneratePassword(small, 8, 0xA7)); // 8 characters need 9 bytes
    EXPECT_EQ(std::string(small.data(), small.size()), std::string(8, '\0'));

    platform::FailRandomForTesting failing;
    std::array<char, 16> buffer{};
    EXPECT_FALSE(GeneratePassword(buffer, 8, 0xA7));
    EXPECT_EQ(buffer[0], '\0');
    std::string text = "keep";
    EXPECT_FALSE(GenerateBasicPassword(text));
    EXPECT_EQ(text, "keep");
}

TEST(Generators, BasicPasswordsAppendEightLettersAndDigits)
{
    std::string text = "prefix";
    ASSERT_TRUE(GenerateBasicPassword(text));
    ASSERT_EQ(text.size(), 14u);
    EXPECT_EQ(text.substr(0, 6), "prefix");
    const Classes seen = classesOf(text.c_str() + 6);
    EXPECT_FALSE(seen.symbol || seen.other);
}

} // namespace
} // namespace zxp::enterprise
