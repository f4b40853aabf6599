// Maildir names, entry identifiers and the property header: the parsers every file name and header
// of a shared Maildir goes through; the text an HTML body gives when an item turns plain.
#include "mail/host/HtmlText.h"
#include "mail/host/MaildirName.h"
#include "mail/host/MapiCodes.h"
#include "mail/host/PropertyHeader.h"

#include <gtest/gtest.h>

namespace zxp::mail {
namespace {

// The accepted rows show two rules at once: a name without the ":2," part is valid and has no
// flags, and flags come back sorted with repeats dropped, so "SR" is read as "RS" and "SSF" as
// "FS". Refused are an empty name, a leading dot, an info part other than ":2,", an empty unique
// part, and a line feed or slash.
TEST(MaildirNameTest, ParsesOnlyNamesAMessageMayHave)
{
    struct Case
    {
        const char* name;
        // When this is false the two strings after it are not compared.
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
        // Ends the test on a mismatch, since the lines below dereference the optional.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->unique, c.unique);
            EXPECT_EQ(parsed->flags, c.flags);
        }
    }
    // Composing sorts as parsing does, so the same set of flags gives one file name.
    EXPECT_EQ(composeMaildirName("u", "SRD"), "u:2,DRS");
}

// An entry identifier is the bytes of "folder/unique". It comes from outside and ends up as a
// path, so parsing has to refuse whatever could lead out of the folder.
TEST(MaildirNameTest, EntryIdsRoundTripAndRefuseEscapes)
{
    const std::string hex = entryIdHex("Drafts", "1700.M1P2.host");
    // Seven bytes make fourteen digits, in capitals.
    EXPECT_EQ(hex.substr(0, 14), "4472616674732F"); // "Drafts/"
    const auto bytes = binFromHex(hex);
    ASSERT_TRUE(bytes);
    const auto parts = parseEntryId(*bytes);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->folder, "Drafts");
    EXPECT_EQ(parts->unique, "1700.M1P2.host");
    // In turn: a parent folder, a second slash with a parent step, flags left on the unique part,
    // an empty folder, no slash, a folder with a leading dot, and two dots inside a folder name.
    for (const char* bad : {"../x/u", "Drafts/../u", "Drafts/u:2,S", "/u", "Drafts", ".Trash/u", "a..b/u"}) {
        SCOPED_TRACE(bad);
        const std::string text(bad);
        EXPECT_FALSE(parseEntryId(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // An odd number of digits is refused, not padded; the next line has an even number, but no hex
    // digits.
    EXPECT_FALSE(binFromHex("ABC"));
    EXPECT_FALSE(binFromHex("ZZ"));
    EXPECT_NE(newUniqueName(), newUniqueName());
}

// S gives the read bit and D the unsent bit. The second argument sets unsent without a D, the
// third sets the attachment bit, and R and F add nothing.
TEST(MaildirNameTest, MessageFlagsFromMaildirFlags)
{
    EXPECT_EQ(messageFlags("S", false, false), MSGFLAG_READ);
    EXPECT_EQ(messageFlags("", true, false), MSGFLAG_UNSENT);
    EXPECT_EQ(messageFlags("DS", false, true), MSGFLAG_READ | MSGFLAG_UNSENT | MSGFLAG_HASATTACH);
    EXPECT_EQ(messageFlags("RF", false, false), 0u);
}

// The samples carry what the header syntax itself uses: semicolons, quotes, backslashes, line ends
// and text that looks like an encoded word. The last two tags share the id 0x5909 and differ in
// their type, the low sixteen bits, so a key is the whole tag.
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
        // Two characters become four, so the step of four goes on behind the fold just put in.
        for (std::size_t pos = 0; (pos = folded.find("; ", pos)) != std::string::npos; pos += 4)
            folded.replace(pos, 2, ";\r\n ");
        const auto unfolded = parsePropertyHeader(folded);
        ASSERT_TRUE(unfolded);
        EXPECT_EQ(unfolded->value, p.value);
    }
    // Writer and parser could change together and still round trip. Pinning the text keeps headers
    // already stored in a Maildir readable.
    EXPECT_EQ(formatPropertyHeader({namedKey(PS_PUBLIC_STRINGS, "Flag"), PT_BOOLEAN, true}),
              "ps={00020329-0000-0000-C000-000000000046}; name=\"Flag\"; type=PT_BOOLEAN; value=1");
}

TEST(PropertyHeaderTest, RefusesMalformedHeaders)
{
    // Each row breaks a rule of its own. For tags the low half is the type: 0x000B is a boolean,
    // so 2 is out of range, and 0x0003 is a long, which contradicts PT_BOOLEAN and cannot hold
    // 99999999999. A named property needs exactly one of name and id, and an escape needs two hex
    // digits and must give valid UTF-8. Base64 must come in whole groups without blanks.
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

// The text of HTML the way mail carries it, quirks included.
TEST(HtmlTextTest, TheTextAReaderSawStays)
{
    // A text that is not empty ends in one line feed; paragraphs stand an empty line apart,
    // divisions just a line. &#150; is byte 0x96, an en dash in windows-1252, and &#1114112; is
    // 0x110000, one past the last code point, so U+FFFD takes its place. Inside an address
    // "&copy=" stays as written because an equals sign follows, while "&lt" at the end is decoded.
    const struct
    {
        const char* what;
        const char* html;
        // Some expected texts are split into several literals because a hex escape takes in all
        // hex digits after it: "\xBD" directly followed by b would be read as one number.
        const char* text;
    } cases[] = {
        {"nothing but markup", "<html><head><title>t</title></head><body><p> </p></body></html>", ""},
        {"references, old ones without their semicolon",
         "a&ampb &lt;c&gt; &quot;d&quot; &copy; &#x41;&#66; &bogus; & e", "a&b <c> \"d\" \xC2\xA9 AB &bogus; & e\n"},
        {"a numeric reference in 0x80-0x9F is windows-1252", "&#150; &#128;", "\xE2\x80\x93 \xE2\x82\xAC\n"},
        {"an impossible character", "a&#0;b&#xD800;c&#1114112;d",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"
         "d\n"},
        {"spaces and line ends in the markup are one space", "<p>one\r\n\t two</p>  <p>  three </p>",
         "one two\n\nthree\n"},
        {"no-break spaces are not folded", "a&nbsp;&nbsp;b", "a  b\n"},
        {"line breaks, even several", "a<br>b<br/><br />c", "a\nb\n\nc\n"},
        {"empty paragraphs leave one empty line", "a<p></p><p></p><div></div><p>b</p>", "a\n\nb\n"},
        {"headings and divisions", "<h1>Title</h1><div>x</div><div>y</div>", "Title\n\nx\ny\n"},
        {"comments, conditional ones too", "a<!-- <p>no</p> -->b<!--[if mso]><p>x</p><![endif]-->c", "abc\n"},
        {"scripts and styles whatever they hold", "<style>a</b>{}</style>x<SCRIPT>if (a<b) y()</script>z", "xz\n"},
        {"an unclosed script hides the rest", "a<script>b", "a\n"},
        {"a tag name in capitals, attributes in any quoting", "<P CLASS=x title='a>b'>one</P><p title=\"c\">two",
         "one\n\ntwo\n"},
        {"a stray less-than sign", "1 < 2 and 3<4", "1 < 2 and 3<4\n"},
        {"a link keeps its address", "<a href=\"https://x.org/a?b=1&amp;c=2&copy=3&lt\">here</a>.",
         "here <https://x.org/a?b=1&c=2&copy=3<>.\n"},
        {"a link whose text is its address once",
         "<a href=\"https://x.org/\">x.org</a> <a href=\"mailto:a@x.org\">a@x.org</a> "
         "<a href=\"HTTPS://X.ORG/\">https://x.org/</a>",
         "x.org a@x.org https://x.org/\n"},
        {"a link without text, within the page, to a script",
         "<a href=\"https://i.org\"><img src=x></a>"
         "<a href=\"#top\">top</a> <a href=\"javascript:go()\">go</a>",
         "<https://i.org>top go\n"},
        {"lists, numbered from their start and nested",
         "<ol start=\"3\"><li>c<ul><li>inner</li></ul></li><li>d</li></ol>after", "3. c\n    * inner\n4. d\n\nafter\n"},
        {"table cells are tabs apart", "<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>",
         "a\tb\n1\t2\n"},
        {"preformatted text keeps its spaces and lines", "<pre>  a  &amp;\r\n   b\n</pre>c", "  a  &\n   b\n\nc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(htmlToText(c.html), c.text);
    }
}

} // namespace
} // namespace zxp::mail
