/*
 * Checks the text conversions, the bounded copies and the case functions against exact bytes, and
 * the resizing and moving of the secure buffer. Malformed input is tried on both the strict and
 * the lossy paths, and the limits are tested at the sizes where the result changes.
 */
#include "platform/text/Text.h"
#include "platform/SecureBuffer.h"

#include <gtest/gtest.h>

using namespace zxp::platform;

TEST(Text, RoundTripsEveryPlane)
{
    const std::u16string samples[] = {u"", u"plain", u"Größe", u"暗号化", u"\U0001F512 key", u"a\u0000b"};
    for (const auto& s : samples) {
        auto narrow = toUtf8(s);
        ASSERT_TRUE(narrow.has_value());
        auto back = toUtf16(*narrow);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, s);
    }
    // Fixed bytes are compared as well, since a round trip alone would pass if both directions
    // shared the same mistake.
    EXPECT_EQ(*toUtf8(u"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(*toUtf8(u"\U0001F512"), "\xf0\x9f\x94\x92");
}

TEST(Text, MalformedInputIsRefused)
{
    const std::string badUtf8[] = {
        "\xc3",             // cut sequence
        "\xc0\xaf",         // overlong '/'
        "\xe0\x80\xaf",     // overlong, three bytes
        "\xed\xa0\x80",     // encoded surrogate
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xff",
        "ok\x80",
    };
    for (const auto& s : badUtf8) {
        EXPECT_FALSE(toUtf16(s).has_value()) << "accepted a malformed sequence";
        // The lossy form must mark the damage even where the strict form returns nothing.
        EXPECT_NE(toUtf16Lossy(s).find(u'\uFFFD'), std::u16string::npos);
    }
    // A high surrogate at the end, a low one on its own, and a high one followed by an ordinary
    // letter.
    const std::u16string badUtf16[] = {std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'),
                                       std::u16string{u'\xD800', u'a'}};
    for (const auto& s : badUtf16)
        EXPECT_FALSE(toUtf8(s).has_value());
}

TEST(Text, CallerBuffersAreBoundedAndNeverTruncated)
{
    char16_t buf[6];
    // Five characters and the NUL fill the six places exactly; one more character must leave an
    // empty string.
    EXPECT_TRUE(copyToBuffer(u"abcde", buf, 6));
    EXPECT_EQ(std::u16string(buf), u"abcde");
    EXPECT_FALSE(copyToBuffer(u"abcdef", buf, 6));
    EXPECT_EQ(buf[0], u'\0');
    EXPECT_FALSE(copyToBuffer(u"x", buf, 0));

    // Has no NUL, so only the cap ends the scan.
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(boundedLength(unterminated, 3), 3u);
    EXPECT_EQ(boundedLength(static_cast<const char16_t*>(nullptr), 3), 0u);
}

TEST(Text, Utf8PrefixNeverSplitsACharacter)
{
    // The literal is split because a 'c' right after \xac would be read as another hex digit.
    const std::string_view euro = "ab\xe2\x82\xac"
                                  "c";
    // The three-byte character fills offsets 2 to 4: a limit of 5 keeps it, 4 falls inside it and
    // 2 ends just before it.
    EXPECT_EQ(utf8Prefix(euro, 5), "ab\xe2\x82\xac");
    EXPECT_EQ(utf8Prefix(euro, 4), "ab");
    EXPECT_EQ(utf8Prefix(euro, 2), "ab");
    EXPECT_EQ(utf8Prefix(euro, 9), euro);
}

TEST(Text, CaseInsensitiveOnlyForAsciiLetters)
{
    EXPECT_TRUE(equalsNoCase(u".ZXP", u".zxp"));
    EXPECT_FALSE(equalsNoCase(u".zxp", u".zx"));
    // These two differ by 0x20, just as a letter's two cases do, so folding by that bit alone
    // would wrongly match them.
    EXPECT_FALSE(equalsNoCase(std::string_view("["), std::string_view("{")));
}

TEST(Text, SimpleUpperCasingCoversEveryScriptAndKeepsMalformedBytes)
{
    const struct
    {
        std::string in, out;
    } cases[] = {
        {"readme.txt", "README.TXT"},
        {"stra\xC3\x9F"
         "e",
         "STRA\xC3\x9F"
         "E"},                                      // sharp s has no one-character upper case
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}, // e acute
        {"\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", "\xD0\x9F\xD0\x90\xD0\x9F\xD0\x9A\xD0\x90"}, // Cyrillic
        {"\xCF\x83", "\xCE\xA3"},                                                                 // Greek sigma
        {"a\xFF"
         "b\xC3",
         "A\xFF"
         "B\xC3"},                        // malformed bytes kept
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"}, // no case
    };
    for (const auto& c : cases)
        EXPECT_EQ(toUpperSimple(c.in), c.out) << c.in;
    EXPECT_EQ(toUtf32Lossy("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
}

TEST(SecureBuffer, ShrinkAndGrowKeepContents)
{
    zxp::SecureBuffer b("secret", 6);
    b.resize(3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "sec");
    b.resize(64);
    EXPECT_EQ(b[0], 's');
    // Offset 3 held 'r' before the shrink; after growing again it must read as zero, not as the
    // old byte.
    EXPECT_EQ(b[3], 0);
    zxp::SecureBuffer moved = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.size(), 64u);
    // The clone is a separate buffer, so equality here has to compare contents.
    EXPECT_TRUE(moved == moved.clone());
}
