/*
 * Checks the XML code from the outside: text or a file is loaded into a CXmlDocument, and the
 * status, the decoded values and the tree as Write renders it are compared with fixed
 * expectations. Because whole output strings are compared, a change to the tabs or line breaks in
 * Write breaks many cases at once. Queries, wildcard comparison, entity decoding and base64 lines
 * are also tested on their own. The file test needs ZENTROX_MACHINE_DIR to name an existing
 * directory it can write to.
 */
#include "enterprise/client/xml/XmlDocument.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zxp::enterprise::xml {
namespace {

namespace fs = std::filesystem;

// Cases without this text expect status 1. The file test also expects Save to begin its output
// with exactly these bytes.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>)";

// A null element gives an empty string, so a missing root shows up as a failed comparison and not
// as a crash.
std::string written(const CXmlElement* e)
{
    std::string out;
    if (e != nullptr)
        e->Write(out, 0);
    return out;
}

fs::path tempFile(const char* name)
{
    return fs::path(std::getenv("ZENTROX_MACHINE_DIR")) / name;
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    // Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is
    // closed by the end of the statement and complete before anything loads it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct DocCase
{
    const char* what;
    std::string text;
    std::uint32_t status;
    const char* tree; // the root as the writer gives it; nullptr: no root
};

TEST(XmlDocument, ReadsDocumentsTolerantly)
{
    const std::string d(kDecl);
    // Status 1 still comes with a tree. In "end tags not compared", </c> closes b and </a> closes
    // a. In "overlapping comment markers" the same two dashes open and close the comment, which
    // leaves it empty. The last case shows that status 2 need not mean a null root: b was
    // completed before c was left open, and it had replaced a.
    const DocCase cases[] = {
        {"no declaration", "<a/>", 1, "<a/>\r\n"},
        {"nothing but a declaration", d + "  ", 1, "<root/>\r\n"},
        {"element without end", d + "<a>", 2, nullptr},
        {"inner element without end", d + "<r><a></a><b></r>", 2, nullptr},
        {"end tags not compared", d + "<a><b></c></a>", 0, "<a>\r\n\t<b/>\r\n</a>\r\n"},
        {"unquoted value ends the list", d + R"(<a x="1" y=2/>)", 0, "<a x=\"1\"/>\r\n"},
        {"duplicate attributes kept", d + R"(<a k="1" k="2"/>)", 0, "<a k=\"1\" k=\"2\"/>\r\n"},
        {"text trimmed", d + "<a>  word  <b/>\r\n\t </a>", 0, "<a>\r\n\tword\r\n\t<b/>\r\n</a>\r\n"},
        {"overlapping comment markers", d + "<a><!--></a>", 0, "<a>\r\n\t<!---->\r\n</a>\r\n"},
        {"unterminated comment after the root", d + "<a/><!-- x", 0, "<a/>\r\n"},
        {"unterminated tag inside", d + "<a><b", 2, nullptr},
        {"processing instruction skipped", d + "<a><?pi x?><b/></a>", 0, "<a>\r\n\t<b/>\r\n</a>\r\n"},
        {"items keep their places", d + "<a>t0<b/><!--c1--><x/>t2</a>", 0,
         "<a>\r\n\tt0\r\n\t<b/>\r\n\t<!--c1-->\r\n\t<x/>\r\n\tt2\r\n</a>\r\n"},
        {"last completed top-level element", d + "<a></a><b></b><c>", 2, "<b/>\r\n"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.LoadText(c.text);
        EXPECT_EQ(doc.Status(), c.status) << c.what;
        // Null is checked apart, because written would turn it into an empty string and hide the
        // difference.
        if (c.tree == nullptr)
            EXPECT_EQ(doc.Root(), nullptr) << c.what;
        else
            EXPECT_EQ(written(doc.Root()), c.tree) << c.what;
    }
}

TEST(XmlDocument, DecodesEntitiesSafely)
{
    const struct
    {
        const char* stored;
        const char* decoded;
    } cases[] = {
        {"&#65;&#x41;&#X41;", "AAA"},
        {"&#65B.", "A."},                             // the character after the digits goes, whatever it is
        {"&#65601;", "A"},                            // modulo 65536
        {"&#xD800;", "\xEF\xBF\xBD"},                 // a lone surrogate
        {"&#0;x", "x"},                               // zero adds nothing
        {"&#123456789012345678901;", "\xE6\xB0\xB5"}, // any length, modulo 65536 (0x6C35)
        {"&foo;&amp;&lt;&gt;&quot;&apos;", "&foo;&<>\"'"},
        {"a&", "a&"},
        {"&#", "&#"},
        {"&#65", "A"}, // no terminator to skip at the end
        {"&#x", "&#x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlUnescape(c.stored), c.decoded) << c.stored;

    // The same decoding seen through the loader and an attribute. A low surrogate on its own is
    // replaced just as a high one is, and an unknown entity stays as written.
    CXmlDocument doc;
    doc.LoadText(std::string(kDecl) + R"(<a v="&#x41;&#65601;&#xDC00;&bogus;"/>)");
    ASSERT_NE(doc.Root(), nullptr);
    EXPECT_EQ(doc.Root()->FindAttribute("v", false)->GetValue(), "AA\xEF\xBF\xBD&bogus;");
}

TEST(XmlDocument, EscapesWhatTheProgramSets)
{
    CXmlElement e(nullptr, "e");
    CXmlAttribute* a = e.FindAttribute("v", true);
    a->SetValue("<&\"'>");
    EXPECT_EQ(a->RawValue(), "&lt;&amp;&quot;&apos;&gt;");
    EXPECT_EQ(a->GetValue(), "<&\"'>");
    // The "&#" exception in XmlEscape: the reference is stored unchanged, so what is read back
    // differs from what was set.
    a->SetValue("&#65;");
    EXPECT_EQ(a->RawValue(), "&#65;");
    EXPECT_EQ(a->GetValue(), "A");
    // Names set through the interface are cut as a start tag's name is.
    EXPECT_EQ(e.AddChild("two words")->GetName(), "two");
}

TEST(XmlDocument, ReadsDeepNestingWithoutExhaustingTheStack)
{
    std::string text(kDecl);
    // Every start tag has its end tag, so the NoEnd status can only come from the depth limit. The
    // count must stay above kMaxDepth for this to hold.
    for (int i = 0; i < 100000; ++i)
        text += "<e>";
    for (int i = 0; i < 100000; ++i)
        text += "</e>";
    CXmlDocument doc;
    doc.LoadText(text);
    EXPECT_EQ(doc.Status(), CXmlDocument::NoEnd);
    // Nesting up to the limit reads whole.
    std::string fine(kDecl);
    for (std::size_t i = 0; i < kMaxDepth; ++i)
        fine += "<e>";
    for (std::size_t i = 0; i < kMaxDepth; ++i)
        fine += "</e>";
    // The document is used again on purpose: a second load must replace the failed status of the
    // first.
    doc.LoadText(fine);
    EXPECT_EQ(doc.Status(), CXmlDocument::Parsed);
    ASSERT_NE(doc.Root(), nullptr);
    // The root is not its own descendant, hence one less than the number of elements.
    EXPECT_EQ(doc.Root()->CountDescendants(), kMaxDepth - 1);
}

TEST(XmlDocument, QueriesWithTheStoreExpression)
{
    CXmlDocument doc;
    doc.LoadText(std::string(kDecl) +
                 R"(<r><s><u messageid="abc" n="5"/><u messageid="ABD" n="7"/><u messageid="xABC"/></s></r>)");
    ASSERT_NE(doc.Root(), nullptr);
    std::vector<CXmlElement*> out;
    // Only "abc" matches: case is ignored, but the pattern must cover the whole value, so "xABC"
    // fails.
    EXPECT_EQ(doc.Root()->Query(R"(messageid == "ABC" )", out), 1u);
    EXPECT_EQ(out[0]->FindAttribute("n", false)->GetInt(), 5);
    // Query appends to the list, so it is cleared before each new query; otherwise out[0] would
    // still be the earlier match.
    out.clear();
    EXPECT_EQ(doc.Root()->Query(R"(messageid == "A*" )", out), 2u);
    out.clear();
    // Only the element with n="7" is left. The s element and the third u have no n, and a missing
    // number fails the comparison.
    EXPECT_EQ(doc.Root()->Query("n >= 6 ", out), 1u);
    out.clear();
    EXPECT_EQ(doc.Root()->Query(R"(? == "s" )", out), 1u);
    // The root r is not part of a path.
    EXPECT_EQ(out[0]->GetPath(), "s");
    // The s element has no messageid, and an empty text does not match a run of several stars, so
    // the next count is 3 and not 4.
    out.clear();
    // A long pattern is read whole, never cut.
    EXPECT_EQ(doc.Root()->Query("messageid == \"" + std::string(5000, '*') + "\" ", out), 3u);
}

TEST(XmlDocument, WildcardMatchRules)
{
    EXPECT_EQ(WildcardMatch("abc", "A?C"), 1);
    EXPECT_EQ(WildcardMatch("abc", "a*"), 1);
    EXPECT_EQ(WildcardMatch("abc", "*c"), 1);
    EXPECT_EQ(WildcardMatch("abc", "abd"), 0);
    // The text ran out while the pattern went on, which is told apart from the plain mismatch
    // above.
    EXPECT_EQ(WildcardMatch("ab", "abc"), -1);
    EXPECT_EQ(WildcardMatch("ab", "ab*"), 1);
    EXPECT_EQ(WildcardMatch("ab", "ab**"), -1); // a star after the text ends only as the last character
}

TEST(XmlDocument, WritesBase64TextInLines)
{
    CXmlElement e(nullptr, "e");
    std::vector<std::uint8_t> bytes;
    // 18 groups of 3 bytes make 54 bytes, or 72 characters: exactly one full line. Each group
    // splits into four sextets of 62, which is '+'.
    for (int i = 0; i < 18; ++i)
        bytes.insert(bytes.end(), {0xFB, 0xEF, 0xBE}); // "++++"
    e.AddText(std::span<const std::uint8_t>(bytes), 0);
    ASSERT_EQ(e.Texts().size(), 1u);
    // The line break is expected although no data follows the full line.
    EXPECT_EQ(e.Texts()[0].Raw(), std::string(72, '+') + "\r\n");
    EXPECT_EQ(Base64Lines(std::vector<std::uint8_t>{'a'}), "YQ==");
    EXPECT_EQ(Base64Lines(std::vector<std::uint8_t>{'a', 'b'}), "YWI=");
}

TEST(XmlDocument, FileRules)
{
    // UTF-16 with its mark is read and written back as UTF-8 without one.
    const fs::path wide = tempFile("wide.xml");
    const std::string narrow = std::string(kDecl) + "<a v=\"\xC3\xA9\"/>";
    // FF FE is the little-endian UTF-16 mark, so each ASCII character below is followed by a zero
    // byte.
    std::string bytes = "\xFF\xFE";
    for (char c : std::string(kDecl) + "<a v=\"")
        bytes += std::string{c, '\0'};
    // The length is given because the zero bytes would otherwise end the string at once. E9 00 is
    // the letter that UTF-8 writes as C3 A9.
    bytes += std::string("\xE9\0\"\0/\0>\0", 8);
    writeFile(wide, bytes);
    {
        CXmlDocument doc;
        doc.LoadFile(wide);
        EXPECT_EQ(doc.Status(), 0u);
        ASSERT_NE(doc.Root(), nullptr);
        EXPECT_EQ(doc.Root()->FindAttribute("v", false)->GetValue(), "\xC3\xA9");
        EXPECT_TRUE(doc.Save());
    }
    std::ifstream in(wide, std::ios::binary);
    const std::string saved = zxp::testing::readRest(in);
    EXPECT_EQ(saved, std::string(kDecl) + "\r\n<a v=\"\xC3\xA9\"/>\r\n");

    // Without a declaration the file is never written back.
    const fs::path bare = tempFile("bare.xml");
    writeFile(bare, "<a/>");
    CXmlDocument doc;
    // The tree was read, but status 1 is enough to make Save refuse.
    doc.LoadFile(bare);
    EXPECT_EQ(doc.Status(), 1u);
    EXPECT_FALSE(doc.Save());

    // A missing file keeps its name, so the first save creates it.
    const fs::path missing = tempFile("missing.xml");
    // The document still holds the state of the bare file, so this also shows that a load resets
    // the status and makes saving possible again. The case relies on the directory having no
    // missing.xml beforehand.
    doc.LoadFile(missing);
    EXPECT_EQ(doc.Status(), 0u);
    EXPECT_EQ(written(doc.Root()), "<root/>\r\n");
    EXPECT_TRUE(doc.Save());
    EXPECT_TRUE(fs::exists(missing));
}

} // namespace
} // namespace zxp::enterprise::xml
