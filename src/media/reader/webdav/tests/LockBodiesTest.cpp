/*
 * Checks the text side of locking without a server: reading a lock request body, writing the lock
 * reply and the lock entry of a listing, and parsing the fields that carry lock tokens. Most tests
 * run a table of inputs against expected values. Replies are compared as exact text or loaded
 * again with the XML parser, which shows that an owner supplied by a client stays text. The last
 * test covers If headers, both the lists they yield and the forms that are refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "media/reader/webdav/IfHeader.h"
#include "media/reader/webdav/LockBodies.h"

namespace zxp::roam {
namespace {

// Binary mode keeps the line ends of the data as they are. A file that cannot be opened yields an
// empty string, which the lock reader accepts as a refresh, so the mistake shows up as a wrong
// owner.
std::string readData(const char* name)
{
    std::ifstream in(std::string(ZXP_ROAM_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LockBodies, LockInfoAsClientsSendIt)
{
    const struct
    {
        const char* name;
        std::string body;
        bool ok;
        const char* owner;
        bool shared;
        const char* prefix;
    } cases[] = {
        // A default namespace binds no prefix: the names carry none either.
        {"litmus, default namespace", readData("lock-exclusive-litmus.xml"), true, "litmus test suite", false, ""},
        {"shared with an href owner", readData("lock-shared-href.xml"), true, "mailto:anna@zentrox.example", true, "D"},
        {"a prefix of the client's own",
         "<a:lockinfo xmlns:a=\"DAV:\"><a:lockscope><a:shared/></a:lockscope><a:owner>kim</a:owner></a:lockinfo>", true,
         "kim", true, "a"},
        {"refresh without a body", "", true, "", false, "D"},
        {"elements of another namespace", "<lockinfo xmlns:D=\"DAV:\"><lockscope><shared/></lockscope></lockinfo>",
         true, "", false, "D"},
        {"not well-formed", "<D:lockinfo xmlns:D=\"DAV:\"><D:owner>x</D:lockinfo>", false, "", false, "D"},
        {"no element", "<?xml version=\"1.0\"?>", false, "", false, "D"},
    };
    // The prefix stays "D" when the body is empty. In the case of another namespace, D is bound to
    // DAV: but the elements carry no prefix, so their shared scope is ignored and the request
    // counts as exclusive.
    for (const auto& c : cases) {
        LockRequest request;
        // A value left from earlier must not survive: the refresh case expects an empty owner.
        request.m_Owner = "stale";
        EXPECT_EQ(ReadLockRequest(c.body, request), c.ok) << c.name;
        // For a refused body only the result is checked; the other columns of those rows are not
        // used.
        if (!c.ok)
            continue;
        EXPECT_EQ(request.m_Owner, c.owner) << c.name;
        EXPECT_EQ(request.m_Shared, c.shared) << c.name;
        EXPECT_EQ(request.m_DavPrefix, c.prefix) << c.name;
    }
}

TEST(LockBodies, NamespacePrefixes)
{
    XmlNode element;
    element.AddAttribute("XMLNS:d", "DAV:");
    element.AddAttribute("xmlns:m", "urn:schemas-microsoft-com:");
    element.AddAttribute("xmlnsx:q", "DAV:");
    element.AddAttribute("xmlns:w", "dav:");
    std::string dav = "D", microsoft = "Z";
    GetNamespacePrefixes(element, dav, microsoft);
    // XMLNS:d counts although it is in capitals. Neither xmlnsx:q, which is another attribute
    // name, nor the lower-case value dav: takes its place.
    EXPECT_EQ(dav, "d");
    EXPECT_EQ(microsoft, "m");

    XmlNode none;
    dav = "D";
    microsoft = "Z";
    GetNamespacePrefixes(none, dav, microsoft);
    EXPECT_EQ(dav, "D") << "undeclared prefixes keep their value";
    EXPECT_EQ(microsoft, "Z");
}

TEST(LockBodies, ReplyBody)
{
    LockRequest request;
    request.m_Shared = true;
    // The reply uses D and declares it itself, even when the request came with a default namespace
    // and so an empty prefix.
    request.m_DavPrefix = "";
    const std::string token = "2d1f6c3e-3a7b-4f51-9c55-0a1b2c3d4e5f";
    // The owner is passed on its own, not taken from the request, and its "<" is written as an
    // entity.
    EXPECT_EQ(LockReplyBody(request, "a<b", token, 600),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
              "<D:prop xmlns:D=\"DAV:\" >\r\n<D:lockdiscovery>\r\n<D:activelock>\r\n"
              "<D:locktype>\r\n<D:write/>\r\n</D:locktype>\r\n"
              "<D:lockscope>\r\n<D:shared/>\r\n</D:lockscope>\r\n"
              "<D:depth>infinity</D:depth>\r\n"
              "<D:owner>\r\n<D:href>a&lt;b</D:href>\r\n</D:owner>\r\n"
              "<D:timeout>Second-600</D:timeout>\r\n"
              "<D:locktoken>\r\n<D:href>opaquelocktoken:" +
                  token +
                  "</D:href>\r\n</D:locktoken>\r\n"
                  "</D:activelock>\r\n</D:lockdiscovery>\r\n</D:prop>\r\n");

    // An owner made of markup reads back as the same text, never as elements.
    const std::string owner = "</D:href><D:shared/>&amp;";
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(LockReplyBody(LockRequest{}, owner, token, 3600)));
    const XmlNode* active = doc.GetRoot()->FindChild("D:lockdiscovery")->FindChild("D:activelock");
    // The owner holds a closing tag, an element and an entity. Reading back the same string means
    // that its ampersand was escaped too, as otherwise "&amp;" would return as "&".
    EXPECT_EQ(active->FindChild("D:owner")->FindChild("D:href")->m_Value, owner);
    // A default request asks for an exclusive lock, so the D:shared inside the owner text had no
    // effect on the scope.
    EXPECT_NE(active->FindChild("D:lockscope")->FindChild("D:exclusive"), nullptr);

    // A listing's lock discovery gives the owner's own text, in an owner element of the DAV namespace.
    XmlDocument listing;
    XmlNode* discovery = listing.AddChild("D:lockdiscovery");
    discovery->AddAttribute("xmlns:D", "DAV:");
    AddActiveLock(*discovery, "D", false, owner, token, 60, OwnerForm::Text);
    XmlWriteOptions write;
    // Without line breaks and indentation the elements stand directly next to each other, so the
    // search below can match across two of them.
    write.m_LineBreaks = false;
    write.m_Indentation = false;
    const std::string text = listing.GetXml(write);
    EXPECT_NE(text.find(R"(<D:depth>infinity</D:depth><ns0:owner xmlns:ns0="DAV:" >&lt;/D:href)"), std::string::npos)
        << text;
    XmlDocument back;
    ASSERT_TRUE(back.Load(text));
    const XmlNode* shown = back.GetRoot()->FindChild("D:activelock")->FindChild("ns0:owner");
    ASSERT_NE(shown, nullptr) << text;
    EXPECT_EQ(shown->m_Value, owner);
    // In the Text form the owner's text stands directly in its element, with no D:href around it.
    EXPECT_EQ(shown->FindChild("D:href"), nullptr);
}

TEST(LockBodies, UnlockToken)
{
    const struct
    {
        const char* field;
        std::optional<std::string> token;
    } cases[] = {
        {"<opaquelocktoken:2d1f6c3e-3a7b-4f51-9c55-0a1b2c3d4e5f>", "2d1f6c3e-3a7b-4f51-9c55-0a1b2c3d4e5f"},
        {"<opaquelocktoken:2D1F6C3E-3A7B-4F51-9C55-0A1B2C3D4E5F>", "2D1F6C3E-3A7B-4F51-9C55-0A1B2C3D4E5F"},
        {"<opaquelocktoken:abc>", "abc>"},
        {"<OPAQUELOCKTOKEN:abc>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnlockToken(c.field), c.token) << c.field;
    }
}

// The If header's lists as clients send them, and what its grammar refuses.
TEST(IfHeader, ListsConditionsAndRefusals)
{
    const auto lists = ParseIfHeader("<http://127.0.0.1:8/zxpenc/a> (<opaquelocktoken:T1> [\"e\"]) (NOT\t<DAV:no-lock>)"
                                     " <http://127.0.0.1:8/zxpenc/b> (<urn:x>)");
    ASSERT_TRUE(lists);
    // Two resources give three lists: a resource applies to each list after it until the next one
    // is named, so the second list belongs to a as well.
    ASSERT_EQ(lists->size(), 3u);
    EXPECT_EQ((*lists)[0].resource, "http://127.0.0.1:8/zxpenc/a");
    EXPECT_EQ((*lists)[1].resource, "http://127.0.0.1:8/zxpenc/a");
    EXPECT_EQ((*lists)[2].resource, "http://127.0.0.1:8/zxpenc/b");
    ASSERT_EQ((*lists)[0].conditions.size(), 2u);
    EXPECT_TRUE((*lists)[0].conditions[1].entityTag);
    // An entity tag keeps its quotes but loses the brackets around it.
    EXPECT_EQ((*lists)[0].conditions[1].value, "\"e\"");
    // The word is accepted in capitals and with a tab behind it.
    EXPECT_TRUE((*lists)[1].conditions[0].negated);
    EXPECT_EQ((*lists)[1].conditions[0].value, "DAV:no-lock");
    // The header holds T1, so tokens are compared without regard to case. The entity tag does not
    // count as a submitted token.
    EXPECT_TRUE(SubmitsToken(*lists, "t1"));
    EXPECT_FALSE(SubmitsToken(*lists, "e"));
    EXPECT_EQ(OpaqueLockToken("OpaqueLockToken:abc"), "abc");
    EXPECT_EQ(OpaqueLockToken("urn:uuid:abc"), std::nullopt);

    // Among the refused forms are an empty list, a list or tag left open, a resource without a
    // list, a resource named after an untagged list, text behind the last list, and a Not with no
    // condition.
    for (const char* refused :
         {"", "()", "(<a>", "<http://x/> ", "(<a>) <http://x/> (<b>)", "(Nota <a>)", "(<a>) x", "([e)", "(Not)"})
        EXPECT_FALSE(ParseIfHeader(refused)) << refused;
}

} // namespace
} // namespace zxp::roam
