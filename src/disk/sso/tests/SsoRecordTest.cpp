#include <gtest/gtest.h>

#include <string>

#include "disk/sso/SsoRecord.h"

namespace zxp::sso {
namespace {

std::string hex(const SecureBuffer& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

TEST(SsoRecord, NamesFollowTheHeaderEachEndedByAZeroUnit)
{
    AuthParams record{};
    ASSERT_TRUE(buildAuthParams(u"ab", u"CD", record));
    const std::uint8_t head[] = {1, 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 'C', 0, 'D', 0, 0, 0};
    for (std::size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(record[i], head[i]) << i;
    for (std::size_t i = sizeof head; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << i;

    ASSERT_TRUE(buildAuthParams(u"\u00e9", u"", record));
    EXPECT_EQ(record[5], 0xE9);
    EXPECT_EQ(record[6], 0x00);
    for (std::size_t i = 7; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << "an empty domain is its terminator only, at " << i;
}

TEST(SsoRecord, TheTwoNamesShareALimitOf121Characters)
{
    AuthParams record{};
    record.fill(0xAA);
    const std::u16string user(100, u'u');
    ASSERT_TRUE(buildAuthParams(user, std::u16string(21, u'd'), record));
    EXPECT_EQ(record[5 + 200 + 2 + 42 - 1], 0) << "the domain's last unit's high byte";
    EXPECT_EQ(record[5 + 200 + 2 + 42 - 2], 'd');
    for (std::size_t i = 5 + 200 + 2 + 42; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << i;
    record.fill(0xAA);
    EXPECT_FALSE(buildAuthParams(user, std::u16string(22, u'd'), record));
    for (const std::uint8_t b : record)
        ASSERT_EQ(b, 0) << "nothing of a refused pair is left in the record";
}

TEST(SsoRecord, DigestsHashTheUtf8Bytes)
{
    const struct
    {
        std::u16string password;
        const char* sha1;
    } cases[] = {
        {u"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {u"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {u"p\u00e4ssw\u00f6rd", "f517ddf1d32a112ff1ad55c66d1b12cb38e7e8f7"},
        {u"\U0001F512x", "2a7609e49f769df69e6abbb0b5c1b58e876d3479"},
        {std::u16string(1, char16_t(0xD800)), "9bdb77276c1852e1fb067820472812fcf6084024"}, // U+FFFD
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(credentialDigest(c.password)), c.sha1);
    EXPECT_EQ(passwordUtf8(u"p\u00e4").size(), 3u);
}

} // namespace
} // namespace zxp::sso
