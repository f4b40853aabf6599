/*
 * Pins the byte layout of the stored account record and the digest of a password. buildAuthParams
 * turns a user and a domain into a fixed-size record and readAuthParams turns it back; the tests
 * check both at the size limit and the reader with single fields damaged. The digest test compares
 * credentialDigest with known SHA-1 values, printed through hex.
 */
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
    // Five header bytes, then little-endian UTF-16 units: 'a' at 5, 'b' at 7, a zero unit at 9,
    // 'C' at 11, 'D' at 13 and the closing zero unit at 15, 17 bytes in all.
    const std::uint8_t head[] = {1, 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 'C', 0, 'D', 0, 0, 0};
    for (std::size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(record[i], head[i]) << i;
    for (std::size_t i = sizeof head; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << i;

    // The record still holds the first pair, so this also shows that a shorter pair leaves none of
    // it behind.
    ASSERT_TRUE(buildAuthParams(u"\u00e9", u"", record));
    EXPECT_EQ(record[5], 0xE9);
    EXPECT_EQ(record[6], 0x00);
    for (std::size_t i = 7; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << "an empty domain is its terminator only, at " << i;
}

// What the service reads back from a stored record: the account, or nothing for a record that is
// not one (another kind, a name running past the filled part, stray bytes after it, no user).
TEST(SsoRecord, AStoredRecordNamesItsAccountOnlyWhenWellFormed)
{
    AuthParams record{};
    // The longest user that fits with an empty domain: 5 + 242 + 2 + 2 makes 251, so the last zero
    // unit ends at byte 250.
    const std::u16string longest(121, u'u');
    std::u16string user, domain;
    ASSERT_TRUE(buildAuthParams(longest, u"", record));
    EXPECT_TRUE(readAuthParams(record, user, domain));
    EXPECT_EQ(user, longest);
    ASSERT_TRUE(buildAuthParams(u"ann", u"EXAMPLE.ORG", record));
    ASSERT_TRUE(readAuthParams(record, user, domain));
    EXPECT_EQ(user, u"ann");
    EXPECT_EQ(domain, u"EXAMPLE.ORG");

    const struct
    {
        const char* why;
        std::size_t at;
        std::uint8_t value;
    } broken[] = {
        {"another kind", 0, 2},
        {"another version", 1, 3},
        {"no user name", 5, 0},
        {"a byte after the domain's end", 255, 1},
    };
    for (const auto& b : broken) {
        ASSERT_TRUE(buildAuthParams(u"ann", u"EXAMPLE.ORG", record));
        // Zeroing byte 5 alone would leave the rest of the old names in place; clearing all after
        // the header makes the empty user the one thing wrong.
        if (b.at == 5) {
            std::fill(record.begin() + 5, record.end(), 0);
        }
        record[b.at] = b.value;
        EXPECT_FALSE(readAuthParams(record, user, domain)) << b.why;
    }
    // 122 characters: the domain's zero unit would lie past byte 250.
    record.fill(0);
    record[0] = 1;
    record[1] = 2;
    for (std::size_t i = 0; i < 122; ++i)
        record[5 + 2 * i] = 'x';
    EXPECT_FALSE(readAuthParams(record, user, domain));
}

TEST(SsoRecord, TheTwoNamesShareALimitOf121Characters)
{
    AuthParams record{};
    // A non-zero fill exposes bytes the builder does not write.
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
    // The fourth password starts with a surrogate pair, which has to be joined into one code point
    // before it is encoded.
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
