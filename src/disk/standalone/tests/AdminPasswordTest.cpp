/*
 * Tests the generated administrator password and its phonetic spelling. The generator is run with
 * the system's random source, with a scripted one and with failing ones, to pin down which symbols
 * it yields, how it treats unusable bytes and what it leaves behind on failure. The spelling is
 * checked with a table of inputs that includes the longest accepted length.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "disk/standalone/AdminPassword.h"
#include "platform/sys/Random.h"

namespace zxp::sde {
namespace {

std::string text(const SecureBuffer& b)
{
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(AdminPassword, GeneratedPasswordsStayInTheirClassAndUseAllOfIt)
{
    std::set<char> seen;
    for (int i = 0; i < 10000; ++i) {
        SecureBuffer password;
        ASSERT_TRUE(generateAdminPassword(systemRandom(), password));
        ASSERT_EQ(password.size(), kAdminPasswordLength);
        for (const std::uint8_t c : password.span()) {
            // The second condition keeps the test to ASCII, since isalnum may accept higher bytes
            // in some locales.
            ASSERT_TRUE(std::isalnum(c) && c < 0x80) << int(c);
            seen.insert(static_cast<char>(c));
        }
    }
    // 62 is 26 capitals, 26 small letters and 10 digits, so a symbol the generator could not
    // produce would show up here.
    EXPECT_EQ(seen.size(), 62u) << "every symbol turns up in 160,000 draws";
}

TEST(AdminPassword, BytesOutsideTheClassAreDrawnAgainNeverFolded)
{
    // A source that gives only symbols outside the class first: a modulo would fold them in.
    int calls = 0;
    // The first call fills the whole request with bytes from 0x80 up, and later calls alternate
    // '7' and 'Z'. A correct generator therefore throws away the first batch and asks exactly once
    // more.
    const RandomSource scripted = [&calls](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = calls == 0 ? static_cast<std::uint8_t>(0x80 + i) : static_cast<std::uint8_t>(i % 2 ? 'Z' : '7');
        ++calls;
        return true;
    };
    SecureBuffer password;
    ASSERT_TRUE(generateAdminPassword(scripted, password));
    EXPECT_EQ(text(password), "7Z7Z7Z7Z7Z7Z7Z7Z");
    EXPECT_EQ(calls, 2);
}

TEST(AdminPassword, AFailingRandomSourceGivesNoPassword)
{
    // The buffer starts with 4 bytes so that the test can tell a cleared result from one that was
    // left alone.
    SecureBuffer password(4);
    {
        platform::FailRandomForTesting failing;
        EXPECT_FALSE(generateAdminPassword(systemRandom(), password));
    }
    EXPECT_TRUE(password.empty());
    EXPECT_FALSE(generateAdminPassword(RandomSource{}, password));
}

TEST(AdminPassword, PhoneticsShowTheCaseOfEachCharacter)
{
    struct Case
    {
        std::string password;
        bool spelt;
        std::string phonetics;
    };
    const Case cases[] = {
        {"aB3", true, "alfa BRAVO THREE"},     {"", true, ""},
        {"zZ09", true, "zulu ZULU ZERO NINE"}, {"a-b", true, "alfa  bravo"}, // another character has no word
        {std::string(63, 'x'), true, ""},      {std::string(64, 'x'), false, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // The prefilled text shows whether `out` was touched: 64 characters are refused and leave
        // it, while an empty password is accepted and empties it.
        SecureBuffer out(reinterpret_cast<const std::uint8_t*>("untouched"), 9);
        const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(c.password.data()),
                                               c.password.size());
        EXPECT_EQ(spellPhonetically(in, out), c.spelt);
        // Each 'x' becomes a word of four letters, and 62 spaces separate the 63 words, so the
        // length is 252 + 62 = 314.
        if (c.password.size() == 63)
            EXPECT_EQ(out.size(), 63 * 4 + 62u);
        else
            EXPECT_EQ(text(out), c.phonetics);
    }
}

} // namespace
} // namespace zxp::sde
