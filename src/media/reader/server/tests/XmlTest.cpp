/*
 * Checks the XML reader and writer behind the WebDAV bodies, from malformed text that is still
 * accepted to the bounds at which a load is refused. Most tests walk a table: each row's text goes
 * through load() with fresh options, then the end position, the error fields in those options and
 * the tree are compared with the row. Trees are checked by their fields or by writing them back as
 * text. An error stays in the options once set, so rows must not share them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "media/reader/server/Xml.h"

namespace zxp::roam {
namespace {

struct Loaded
{
    XmlDocument doc;
    std::optional<std::size_t> end;
};

// Errors land in the caller's options, not in the returned object. Node pointers taken from doc
// are good only while the returned pointer lives.
std::unique_ptr<Loaded> load(std::string_view text, XmlParseOptions& options)
{
    auto out = std::make_unique<Loaded>();
    out->end = out->doc.Load(text, &options);
    return out;
}

std::string compactXml(const XmlNode& node)
{
    XmlWriteOptions options;
    options.m_LineBreaks = false;
    options.m_Indentation = false;
    return node.GetXml(options);
}

TEST(Xml, ForgivingReads)
{
    const struct
    {
        const char* name;
        const char* text;
        bool keepGoing;
        // Goes with error 0 in each row: <a><b/> loads although a is never closed, while <a>text,
        // which stops inside a value, fails with code 2.
        bool loads;
        std::uint32_t error;
        const char* errorText;
        const char* tree; // the root as written back without line breaks
    } cases[] = {
        {"element open at the end", "<a><b/>", false, true, 0, "", "<a><b/></a>"},
        {"end tag in another case", "<a><b/></A>", false, false, 3, "'<a> ... </A>' is not wel-formed.", ""},
        {"wrong end tag passed over", "<a><b/></A></a>", true, true, 0, "", "<a><b/></a>"},
        {"attribute without '='", "<a b c=\"1\"/>", false, true, 0, "", "<a b=\"\" c=\"1\" />"},
        {"unquoted attribute", "<a b=1 c='2'/>", false, true, 0, "", "<a b=\"1\" c=\"2\" />"},
        {"end tag with blanks", "<a><b>x</b ></a>", false, true, 0, "", "<a><b>x</b></a>"},
        {"'/' not closing a tag", "<a/ >", false, false, 1, "Element must be closed.", ""},
        {"text without an end", "<a>text", false, false, 2, "a must be closed with </a>", ""},
        {"end tag without its '>'", "<a><b/></a", false, false, 2, "it must be closed with </a>", ""},
        {"start tag cut", "<a b=\"1\"", false, false, 1, "Element must be closed.", ""},
        {"comment inside an element", "<a><!-- c --><b/></a>", false, true, 0, "", "<a><!-- c --><b/></a>"},
        {"CDATA keeps markup", "<a><![CDATA[<x>&amp;]]></a>", false, true, 0, "", "<a><![CDATA[<x>&amp;]]></a>"},
    };
    for (const auto& c : cases) {
        XmlParseOptions options;
        // With this set, the </A> inside a is skipped and the search for </a> goes on; without it
        // the same tag ends the load with code 3.
        options.m_KeepGoingOnWrongEndTag = c.keepGoing;
        const auto r = load(c.text, options);
        EXPECT_EQ(r->end.has_value(), c.loads) << c.name;
        EXPECT_EQ(options.m_ErrorCode, c.error) << c.name;
        EXPECT_EQ(options.m_Error, c.error != 0) << c.name;
        EXPECT_EQ(options.m_ErrorText, c.errorText) << c.name;
        if (c.loads) {
            ASSERT_NE(r->doc.GetRoot(), nullptr) << c.name;
            EXPECT_EQ(compactXml(*r->doc.GetRoot()), c.tree) << c.name;
        }
    }
}

TEST(Xml, EscapeCharacterAndReferences)
{
    const struct
    {
        const char* text;
        // 0 turns escaping off: the text t\q then keeps its backslash, while with '\\' it becomes
        // tq.
        char escape;
        const char* attribute;
        const char* value;
    } cases[] = {
        {R"(<a v="x\"y\\z">t\q</a>)", '\\', R"(x"y\z)", "tq"},
        {R"(<a v="x\"y\\z">t\q</a>)", 0, R"(x\"y\\z)", R"(t\q)"},
        {"<a v='&apos;&quot;'>&lt;&gt;&amp;</a>", '\\', "'\"", "<>&"},
        {"<a v=\"&amp;amp;\">&#65;&#x42;&lt</a>", '\\', "&amp;", "&#65;&#x42;&lt"},
    };
    // References are resolved in one pass: &amp;amp; becomes &amp; and is not looked at again. The
    // numeric forms &#65; and &#x42; and an &lt without its semicolon come through unchanged.
    for (const auto& c : cases) {
        XmlParseOptions options;
        options.m_EscapeChar = c.escape;
        const auto r = load(c.text, options);
        ASSERT_TRUE(r->end) << c.text;
        const XmlNode& root = *r->doc.GetRoot();
        ASSERT_EQ(root.AttributeCount(), 1u) << c.text;
        EXPECT_EQ(root.Attribute(0)->m_Value, c.attribute) << c.text;
        EXPECT_EQ(root.m_Value, c.value) << c.text;
    }

    XmlParseOptions keep;
    keep.m_ConvertReferences = false;
    keep.m_TrimValues = true;
    const auto r = load("<a>  &lt;b&gt;\t</a>", keep);
    EXPECT_EQ(r->doc.GetRoot()->m_Value, "&lt;b&gt;");

    const XmlEntityTable& table = XmlEntityTable::Standard();
    EXPECT_EQ(table.ToReferences("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
    // A literal &amp; is escaped to &amp;amp; on the way out, and one pass back restores it.
    // Leaving existing references alone when writing would change the text after a write and a
    // read.
    EXPECT_EQ(table.FromReferences(table.ToReferences("&amp;")), "&amp;");
}

TEST(Xml, DeclarationAloneAndWriting)
{
    XmlDocument doc;
    // A load can come back without a result and still not have failed; m_Error tells the two
    // apart. The declaration stays in the document, and the elements below are added behind it.
    EXPECT_FALSE(doc.Load(R"(<?xml version="1.0" encoding="utf-8"?>)"));
    EXPECT_FALSE(doc.m_Options.m_Error) << "a text without an element is not an error";
    EXPECT_EQ(doc.GetRoot(), nullptr);
    ASSERT_EQ(doc.ChildCount(), 1u);
    const XmlNode* declaration = doc.Child(0);
    ASSERT_NE(declaration, nullptr);
    EXPECT_EQ(declaration->m_Kind, XML_NODE_PROCESSING_INSTRUCTION);
    EXPECT_EQ(declaration->m_Name, "xml");

    XmlNode* root = doc.AddChild("D:multistatus");
    root->AddAttribute("xmlns:D", "DAV:");
    XmlNode* response = root->AddChild("D:response");
    response->AddChild("D:href", "/a&b");
    response->AddChild("D:status", "HTTP/1.1 200 OK");
    // Set before D:empty is added, yet written after it: a node's value follows its children,
    // whatever the order of the calls.
    root->m_Value = "tail";
    root->AddChild("D:empty");
    XmlWriteOptions options;
    // The layout is pinned to the byte: CRLF line ends, two blanks for each level, a blank after
    // the last attribute, and the & of the href escaped.
    EXPECT_EQ(doc.GetXml(options), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
                                   "<D:multistatus xmlns:D=\"DAV:\" >\r\n"
                                   "  <D:response>\r\n"
                                   "    <D:href>/a&amp;b</D:href>\r\n"
                                   "    <D:status>HTTP/1.1 200 OK</D:status>\r\n"
                                   "  </D:response>\r\n"
                                   "  <D:empty/>\r\n"
                                   "\r\n"
                                   "  tail</D:multistatus>\r\n");
    // Must be 0 again after writing: ClientBodies passes one options object to two GetXml calls
    // and expects equal text.
    EXPECT_EQ(options.m_Depth, 0);
}

// Hostile bodies end in a refused load: nothing is read past the text, nesting and node counts
// stay within their bounds.
TEST(Xml, HostileBodiesAreRefused)
{
    // Builds properly closed nesting, 2 giving <e><e></e></e>, so the row with 65 levels can fail
    // only because of its depth.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "<e>";
        for (int i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    const struct
    {
        const char* name;
        std::string text;
        bool loads;
        std::uint32_t error;
    } cases[] = {
        {"64 levels", nested(64), true, 0},
        {"65 levels", nested(65), false, 1},
        {"very deep", std::string(100000, '<'), false, 1},
        {"unterminated comment", "<a><!-- x -", false, 2},
        {"unterminated CDATA", "<a><![CDATA[x]]", false, 2},
        {"unterminated processing instruction", "<?xml version=\"1.0\"?", false, 2},
        {"unterminated quoted value", "<a b=\"1/>", false, 4},
        {"quote escaped at the end", "<a b=\"1\\", false, 4},
        {"escape at the very end", "<a>x\\", false, 2},
        {"lone '<'", "<", false, 1},
    };
    for (const auto& c : cases) {
        XmlParseOptions options;
        const auto r = load(c.text, options);
        EXPECT_EQ(r->end.has_value(), c.loads) << c.name;
        EXPECT_EQ(options.m_ErrorCode, c.error) << c.name;
    }

    // a is left open, which the parser accepts, so the node count is the only reason to refuse
    // this text.
    std::string wide = "<a>";
    for (int i = 0; i < 100001; ++i)
        wide += "<b/>";
    XmlParseOptions options;
    EXPECT_FALSE(load(wide, options)->end);
    EXPECT_EQ(options.m_ErrorCode, 1u);
    EXPECT_EQ(options.m_ErrorText, "Document has too many nodes.");
    // Cuts exactly one four-character <b/>, leaving 100,000 of them under a.
    wide.resize(wide.size() - 4);
    XmlParseOptions fits;
    EXPECT_TRUE(load(wide, fits)->end) << "100,000 nodes are allowed";
}

TEST(Xml, FirstErrorStays)
{
    // Both loads share these options on purpose. The first stops at offset 3, the '<' of </b>,
    // with code 3; the second has an unfinished quoted value, which alone would give 4, but must
    // not replace the stored error.
    XmlParseOptions options;
    EXPECT_FALSE(load("<a></b>", options)->end);
    EXPECT_FALSE(load("<a b=\"", options)->end);
    EXPECT_EQ(options.m_ErrorCode, 3u);
    EXPECT_EQ(options.m_ErrorPosition, 3u);
}

// A missing file gives an empty string and no error, which is why the loop in ClientBodies asserts
// that the text is not empty.
std::string readData(const char* name)
{
    std::ifstream in(std::filesystem::path(ZXP_ROAM_TEST_DATA) / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Bodies as WebDAV clients send them (escape character none, as the handlers read them): they load,
// and what is written back loads into the same tree.
TEST(Xml, ClientBodies)
{
    const struct
    {
        const char* file;
        const char* root;
        const char* child;
        std::size_t children;
    } cases[] = {
        {"propfind-allprop.xml", "propfind", "allprop", 1},
        {"propfind-prop-gvfs.xml", "D:propfind", "D:prop", 1},
        {"propfind-prop-davfs2.xml", "propfind", "prop", 1},
        {"proppatch-win32.xml", "D:propertyupdate", "D:set", 1},
        {"proppatch-litmus.xml", "propertyupdate", "remove", 2},
        {"lock-exclusive-litmus.xml", "lockinfo", "owner", 3},
        {"lock-shared-href.xml", "D:lockinfo", "D:owner", 3},
    };
    for (const auto& c : cases) {
        const std::string text = readData(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        XmlParseOptions options;
        options.m_EscapeChar = 0;
        options.m_TrimValues = true; // the blanks between elements would be written back as values
        const auto r = load(text, options);
        ASSERT_TRUE(r->end) << c.file << ": " << options.m_ErrorText;
        const XmlNode* root = r->doc.GetRoot();
        ASSERT_NE(root, nullptr) << c.file;
        EXPECT_EQ(root->m_Name, c.root) << c.file;
        EXPECT_EQ(root->ChildCount(), c.children) << c.file;
        EXPECT_NE(root->FindChild(c.child), nullptr) << c.file;

        XmlWriteOptions write;
        const std::string written = r->doc.GetXml(write);
        // The second reading needs the same settings: trimming removes the line breaks and
        // indentation the writer put in, so both writings can be equal.
        XmlParseOptions again = options;
        const auto reread = load(written, again);
        ASSERT_TRUE(reread->end) << c.file;
        EXPECT_EQ(reread->doc.GetXml(write), written) << c.file;
    }

    XmlParseOptions options;
    options.m_EscapeChar = 0;
    // The file's text is a temporary that is gone after this statement, so the checks below rely
    // on the tree not pointing into it. patch must outlive prop and modified.
    const auto patch = load(readData("proppatch-win32.xml"), options);
    const XmlNode* prop = patch->doc.GetRoot()->FindChild("D:set")->FindChild("D:prop");
    ASSERT_EQ(prop->ChildCount(), 4u);
    const XmlNode* modified = prop->Child(0);
    ASSERT_NE(modified, nullptr);
    EXPECT_EQ(modified->m_Value, "Mon, 14 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(prop->FindChild("Z:Win32FileAttributes")->m_Value, "00000020");
    const auto lock = load(readData("lock-shared-href.xml"), options);
    EXPECT_EQ(lock->doc.GetRoot()->FindChild("D:owner")->FindChild("D:href")->m_Value, "mailto:anna@zentrox.example");
}

} // namespace
} // namespace zxp::roam
