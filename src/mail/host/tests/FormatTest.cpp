// Maildir names, entry identifiers and the property header: the parsers every file name and header
// of a shared Maildir goes through.
#include "mail/host/MaildirName.h"
#include "mail/host/MapiCodes.h"
#include "mail/host/PropertyHeader.h"

#include <gtest/gtest.h>

namespace zxp::mail {
namespace {

TEST(MaildirNameTest, ParsesOnlyNamesAMessageMayHave)
{
    struct Case
    {
        const char* name;
        bool valid;
        const char* unique;
        const char* flags;
    };
    const Case cases[] = {
        {"1700000000.M1P2.host:2,SR", true, "1700000000.M1P2.host", "RS"},
        {"1700000000.M1P2.host:2,", true, "1700000000.M1P2.host", ""},
        {"1700000000.M1P2.host", true, "1700000000.M1P2.host", ""},
        {"u:2,SSF", true, "u", "FS"},
        {"", false, "", ""},
        {".", false, "", ""},
        {"..", false, "", ""},
        {".hidden:2,S", false, "", ""},
        {"u:1,S", false, "", ""},
        {":2,S", false, "", ""},
        {"a\nb:2,", false, "", ""},
        {"a/b:2,", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseMaildirName(c.name);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->unique, c.unique);
            EXPECT_EQ(parsed->flags, c.flags);
        }
    }
    EXPECT_EQ(composeMaildirName("u", "SRD"), "u:2,DRS");
}

TEST(MaildirNameTest, EntryIdsRoundTripAndRefuseEscapes)
{
    const std::string hex = entryIdHex("Drafts", "1700.M1P2.host");
    EXPECT_EQ(hex.substr(0, 14), "4472616674732F"); // "Drafts/"
    const auto bytes = binFromHex(hex);
    ASSERT_TRUE(bytes);
    const auto parts = parseEntryId(*bytes);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->folder, "Drafts");
    EXPECT_EQ(parts->unique, "1700.M1P2.host");
    for (const char* bad : {"../x/u", "Drafts/../u", "Drafts/u:2,S", "/u", "Drafts", ".Trash/u", "a..b/u"}) {
        SCOPED_TRACE(bad);
        const std::string text(bad);
        EXPECT_FALSE(parseEntryId(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    EXPECT_FALSE(binFromHex("ABC"));
    EXPECT_FALSE(binFromHex("ZZ"));
    EXPECT_NE(newUniqueName(), newUniqueName());
}

TEST(MaildirNameTest, MessageFlagsFromMaildirFlags)
{
    EXPECT_EQ(messageFlags("S", false, false), MSGFLAG_READ);
    EXPECT_EQ(messageFlags("", true, false), MSGFLAG_UNSENT);
    EXPECT_EQ(messageFlags("DS", false, true), MSGFLAG_READ | MSGFLAG_UNSENT | MSGFLAG_HASATTACH);
    EXPECT_EQ(messageFlags("RF", false, false), 0u);
}

TEST(PropertyHeaderTest, EveryTypeRoundTripsThroughItsHeader)
{
    const std::vector<Property> props = {
        {namedKey(PS_PUBLIC_STRINGS, "Encrypted"), PT_BOOLEAN, true},
        {namedKey(PS_PUBLIC_STRINGS, "Zentrox Key; \"slot\"\r\nBcc: x"), PT_LONG, std::int32_t{-7}},
        {numberedKey(PS_EXTENSION_PROPERTIES, 0x8501), PT_UNICODE, std::string("Grüße\r\nwith \"quotes\" =?x?= \\")},
        {taggedKey(0x59090102), PT_BINARY, std::vector<std::uint8_t>{0, 1, 2, 0xFF, '\n'}},
        {taggedKey(0x59090003), PT_LONG, std::int32_t{2147483647}},
    };
    for (const Property& p : props) {
        const std::string header = formatPropertyHeader(p);
        SCOPED_TRACE(header);
        // Plain ASCII without CR, LF or any blank inside a value, so nothing can fold or decode it.
        for (const char c : header)
            ASSERT_TRUE(c >= 0x20 && c < 0x7F);
        const auto back = parsePropertyHeader(header);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->key, p.key);
        EXPECT_EQ(back->type, p.type);
        EXPECT_EQ(back->value, p.value);
        // Folded by another program between parameters, it reads the same.
        std::string folded = header;
        for (std::size_t pos = 0; (pos = folded.find("; ", pos)) != std::string::npos; pos += 4)
            folded.replace(pos, 2, ";\r\n ");
        const auto unfolded = parsePropertyHeader(folded);
        ASSERT_TRUE(unfolded);
        EXPECT_EQ(unfolded->value, p.value);
    }
    EXPECT_EQ(formatPropertyHeader({namedKey(PS_PUBLIC_STRINGS, "Flag"), PT_BOOLEAN, true}),
              "ps={00020329-0000-0000-C000-000000000046}; name=\"Flag\"; type=PT_BOOLEAN; value=1");
}

TEST(PropertyHeaderTest, RefusesMalformedHeaders)
{
    for (const char* bad : {
             "",
             "value=1",
             "tag=0x59090003",
             "tag=0x59090003; value=x",
             "tag=0x59090003; value=1; value=2",
             "tag=0x5909000B; value=2",
             "tag=0x59090040; value=1",
             "tag=0; value=1",
             "tag=0x59090003; type=PT_BOOLEAN; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"a\"; id=1; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-00000000004}; name=\"a\"; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"\"; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"a\"; type=PT_FLOAT; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"a; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"a\\x4\"; type=PT_LONG; value=1",
             "ps={00020329-0000-0000-C000-000000000046}; name=\"\\xFF\"; type=PT_LONG; value=1",
             "tag=0x5909001F; value=\"unterminated",
             "tag=0x59090102; value=AAA",
             "tag=0x59090102; value=AA A=",
             "tag=0x59090003; value=99999999999",
             "junk",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parsePropertyHeader(bad));
    }
}

} // namespace
} // namespace zxp::mail
