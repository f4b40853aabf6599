/*
 * Runs a live server over the memory store and checks the bytes it sends back for each verb. A
 * test calls Start with a store kind, adds or alters entries through m_store, then sends requests
 * with Ask, or with Raw and split when it needs its own bytes or several requests on one
 * connection. Answers are compared as head and body, with the Date value shown as a star so that
 * whole heads can be compared. Tables whose rows change the store depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/reader/webdav/tests/DavServerFixture.h"

namespace zxp::roam {
namespace {

TEST_F(DavServer, AnswersEachVerbWithItsStatus)
{
    Start(kStoreKindContainer);
    // Just the size in the entry is raised, to 4294967296, the first value that needs more than 32
    // bits; no such content is stored. GET and HEAD both have to refuse it with 413 from the entry
    // alone.
    m_store->Add("/zxpenc/huge.bin").entry.size = 0x100000000ull;
    struct Case
    {
        const char* verb;
        const char* url;
        const char* fields;
        const char* statusLine;
    };
    // OPTIONS answers by client: a User-Agent that starts with Microsoft Office, in any case, gets
    // 405, while the MiniRedir one gets the normal 200. GET on a folder is a 404, and a path with
    // a dot-dot step is a 403 like any path outside /zxpenc.
    const Case cases[] = {
        {"OPTIONS", "/zxpenc/", "User-Agent: Microsoft Office Word 2014\r\n", "HTTP/1.1 405\r\n"},
        {"OPTIONS", "/zxpenc/", "User-Agent: MICROSOFT office\r\n", "HTTP/1.1 405\r\n"},
        {"OPTIONS", "/zxpenc/", "User-Agent: Microsoft-WebDAV-MiniRedir/10.0\r\n", "HTTP/1.1 200 OK\r\n"},
        {"COPY", "/zxpenc/ten.txt", "Destination: /zxpenc/x.txt\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
        {"POST", "/anywhere", "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 204 No Content\r\n"},
        {"GET", "/zxpenc/ten.txt", "Origin: https://evil.example\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"GET", "/zxpenc/ten.txt", "Origin: http://localhost:8080\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET", "/elsewhere/ten.txt", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"GET", "/zxpenc/../ten.txt", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"GET", "/zxpenc/missing.txt", "", "HTTP/1.1 404 Not Found\r\n"},
        {"GET", "/zxpenc/Docs", "", "HTTP/1.1 404 Not Found\r\n"},
        {"GET", "/zxpenc/huge.bin", "", "HTTP/1.1 413\r\n"},
        {"HEAD", "/zxpenc/huge.bin", "", "HTTP/1.1 413\r\n"},
        {"PROPFIND", "/zxpenc/missing", "", "HTTP/1.1 404 Not Found\r\n"},
        {"PROPFIND", "/other", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"PUT", "/zxpenc/new.txt", "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        std::string fields = c.fields;
        std::string body;
        // A row may carry a body after a blank line inside its fields. For "Content-Length:
        // 3\r\n\r\nabc" the blank is found at 17: the body is taken from 21, and the fields are
        // cut at 19, which keeps the line's own end. The Connection line can then be added before
        // the blank line instead of landing in the body.
        if (const auto blank = fields.find("\r\n\r\n"); blank != std::string::npos) {
            body = fields.substr(blank + 4);
            fields.resize(blank + 2);
        }
        const Answer answer = split(Raw(std::string(c.verb) + " " + c.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        fields + "Connection: close\r\n\r\n" + body));
        EXPECT_TRUE(answer.head.starts_with(c.statusLine)) << c.verb << " " << c.url << " " << c.fields << "\n"
                                                           << answer.head;
    }
}

TEST_F(DavServer, RefusesForeignHostNamesAndClosesTheConnection)
{
    Start(kStoreKindContainer);
    // The second request would be answered if the connection stayed open.
    const Answer answer = split(Raw("GET /zxpenc/ten.txt HTTP/1.1\r\nHost: evil.example\r\n\r\n"
                                    "GET /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(answer.head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.head;
    EXPECT_NE(answer.head.find("Connection: close\r\n"), std::string::npos) << answer.head;
    // Whatever follows the first head counts as its body, so an empty body shows both that the
    // refusal carries no text and that the second request got no answer.
    EXPECT_EQ(answer.body, "");
}

TEST_F(DavServer, OptionsAndRedirectHeadsInOrder)
{
    Start(kStoreKindContainer);
    // The whole head is compared, so a header line that is added, dropped or moved fails here. The
    // Allow list must be changed together with the verbs the server accepts.
    EXPECT_EQ(Ask("OPTIONS", "/zxpenc/").head,
              "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: close\r\nServer: ZXPRoam\r\nDAV: 1,2\r\n"
              "MS-Author-Via: DAV\r\nAllow: OPTIONS,GET,HEAD,POST,PUT,DELETE,PROPFIND,PROPPATCH,MOVE,MKCOL,LOCK,"
              "UNLOCK\r\nContent-Length: 0\r\nContent-Type: httpd/unix-directory\r\n");
    // The server's root lies outside the namespace but is redirected rather than refused, whatever
    // the Depth. Other paths outside, such as /other, get 403.
    for (const char* depth : {"0", "1", "infinity"}) {
        const Answer redirect = Ask("PROPFIND", "/", std::string("Depth: ") + depth + "\r\n");
        EXPECT_TRUE(
            redirect.head.starts_with("HTTP/1.1 302 Moved Temporarily\r\nDate: *\r\nServer: ZXPRoam\r\nAllow: "))
            << redirect.head;
        EXPECT_NE(redirect.head.find("\r\nLocation: /zxpenc\r\nConnection: close\r\n"), std::string::npos)
            << redirect.head;
        EXPECT_NE(redirect.body.find("Moved"), std::string::npos);
    }
}

TEST_F(DavServer, KeepAliveCarriesTheNextRequestAfterARefusedVerb)
{
    Start(kStoreKindContainer);
    const std::string raw = Raw("COPY /zxpenc/ten.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "HEAD /zxpenc/ten.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // Both answers arrive in one text, so the second is found by its status line. Its position
    // must be valid for the connection to have outlived the 501.
    const auto second = raw.find("HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    // The second request asks for close, so the Keep-Alive line is expected from the refusal.
    EXPECT_NE(raw.find("Connection: Keep-Alive\r\n"), std::string::npos) << raw;
    // HEAD sends GET's lines, the length included, and no body.
    EXPECT_TRUE(raw.ends_with("Content-Length: 10\r\n\r\n")) << raw;
}

TEST_F(DavServer, PropfindListsTheFolderAndItsChildrenAtDepthOne)
{
    Start(kStoreKindFileMode);
    // The size is 5368709120 bytes, more than 32 bits hold. A listing has to print it in full,
    // although a GET of a file this large is refused.
    m_store->Add("/zxpenc/big.iso").entry.size = 5ull << 30;
    std::string owner, token;
    // Locks are keyed by the path as stored: no leading slash, and the .zxpext suffix on names
    // below the root folder. A key spelled like the URL would not match, and the listing would
    // show no lock. The two assignments fill the strings within the call; the token is looked for
    // in the listing below.
    ASSERT_TRUE(m_locks.LockFile("zxpenc/ten.txt.zxpext", owner = "me", token = NewLockToken(), true, nullptr));

    const Answer listing = Ask("PROPFIND", "/zxpenc", "Depth: 1\r\n");
    // Read straight after the first listing, before the later requests can add lookups of their
    // own.
    EXPECT_EQ(m_store->m_entryLookups, 0) << "the root's entry is the stored one";
    EXPECT_TRUE(listing.head.starts_with("HTTP/1.1 207 Multi-Status\r\nDate: *\r\nConnection: close\r\nServer: "
                                         "ZXPRoam\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                                         std::to_string(listing.body.size()) + "\r\n"))
        << listing.head;
    const std::string& x = listing.body;
    EXPECT_TRUE(x.starts_with(R"(<?xml version="1.0" encoding="utf-8" ?><D:multistatus xmlns:D="DAV:" ><D:response>)"
                              "<D:href>/zxpenc</D:href>"))
        << x;
    // The multistatus text is one line, unlike the lock reply, so the searches below can match
    // across neighbouring elements.
    EXPECT_EQ(x.find('\n'), std::string::npos);
    for (const char* href :
         {"<D:href>/zxpenc/Docs</D:href>", "<D:href>/zxpenc/ten.txt</D:href>", "<D:href>/zxpenc/big.iso</D:href>"})
        EXPECT_NE(x.find(href), std::string::npos) << href << "\n" << x;
    EXPECT_NE(x.find("<D:getcontentlength>5368709120</D:getcontentlength>"), std::string::npos);
    EXPECT_NE(x.find("<D:getcontentlength>10</D:getcontentlength><D:getcontenttype>text/plain</D:getcontenttype>"),
              std::string::npos)
        << "the type comes from the name the client sees, not the stored suffix";
    EXPECT_NE(x.find("<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"), std::string::npos);
    EXPECT_NE(x.find("<D:getlastmodified>Mon, 14 Dec 2026 12:00:00 GMT</D:getlastmodified>"), std::string::npos);
    EXPECT_NE(x.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos) << x;
    EXPECT_EQ(x.find("a b.txt"), std::string::npos) << "grandchildren are not listed";
    // Only the locked file shows its lock.
    const auto active = x.find("<D:activelock>");
    ASSERT_NE(active, std::string::npos) << x;
    // The search starts one character past the first lock, so finding nothing means there is
    // exactly one in the whole listing.
    EXPECT_EQ(x.find("<D:activelock>", active + 1), std::string::npos);
    EXPECT_NE(x.find("opaquelocktoken:" + token), std::string::npos);
    // An entry's href comes before its properties, so a lock that belongs to ten.txt has to stand
    // after that href.
    EXPECT_LT(x.find("ten.txt</D:href>"), active);
    EXPECT_NE(x.find(R"(<ns0:owner xmlns:ns0="DAV:" >me</ns0:owner>)", active), std::string::npos)
        << "the owner's own text, not an href\n"
        << x;

    const Answer self = Ask("PROPFIND", "/zxpenc/Docs/", "Depth: infinity\r\n");
    EXPECT_NE(self.body.find("<D:href>/zxpenc/Docs/</D:href>"), std::string::npos) << self.body;
    EXPECT_EQ(self.body.find("a%20b.txt"), std::string::npos) << "infinity lists the folder alone";

    const Answer children = Ask("PROPFIND", "/zxpenc/Docs/", "Depth: 1\r\n");
    EXPECT_NE(children.body.find("<D:href>/zxpenc/Docs/a%20b.txt</D:href>"), std::string::npos) << children.body;
    // The request URL already ends in a slash, and joining a child's name to it must not add
    // another.
    EXPECT_EQ(children.body.find("Docs//"), std::string::npos);
}

TEST_F(DavServer, GetSendsTheDecryptedBodyOfEitherStoreKind)
{
    for (const int kind : {kStoreKindFileMode, kStoreKindContainer}) {
        Start(kind);
        // Two full transfer pieces and one byte more, so the body takes three rounds and the last
        // is as short as it can be. Start comes first in each pass, because the file is added to
        // the store of the server just started.
        const std::string plain = patterned(CMyHttpClient::kTransferPiece * 2 + 1);
        m_store->Add("/zxpenc/big.bin", plain);
        const Answer get = Ask("GET", "/zxpenc/big.bin");
        EXPECT_EQ(get.head, "HTTP/1.1 200 OK\r\nDate: *\r\nServer: ZXPRoam\r\nConnection: close\r\nContent-Type: "
                            "application/octet-stream\r\nAccept-Ranges: bytes\r\nLast-Modified: Mon, 14 Dec 2026 "
                            "12:00:00 GMT\r\nContent-Length: " +
                                std::to_string(plain.size()) + "\r\n")
            << "kind " << kind;
        // Compared inside EXPECT_TRUE so that a failure prints the store kind and not two bodies
        // of about two million bytes.
        EXPECT_TRUE(get.body == plain) << "kind " << kind;
        EXPECT_EQ(Ask("GET", "/zxpenc/Docs/a%20b.txt").body, "hello");
    }
}

TEST_F(DavServer, ServesOneByteRange)
{
    Start(kStoreKindFileMode);
    const std::string plain = patterned(CMyHttpClient::kTransferPiece + 100);
    m_store->Add("/zxpenc/big.bin", plain);
    struct Case
    {
        const char* url;
        const char* range;
        const char* statusLine;
        std::string contentRange;
        std::string body;
    };
    // Five bytes before the end of the first piece, 1048571. The last row asks for ten bytes from
    // there, so five come from each piece. That row spells its request in digits while the
    // expected values follow kTransferPiece, so a change of the piece size means changing the
    // digits too.
    const std::size_t edge = CMyHttpClient::kTransferPiece - 5;
    const Case cases[] = {
        {"/zxpenc/ten.txt", "bytes=2-4", "HTTP/1.1 206 Partial Content", "bytes 2-4/10", "cde"},
        {"/zxpenc/ten.txt", "bytes=7-", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "hij"},
        {"/zxpenc/ten.txt", "bytes=-3", "HTTP/1.1 206 Partial Content", "bytes 7-9/10", "hij"},
        {"/zxpenc/ten.txt", "bytes=8-100", "HTTP/1.1 206 Partial Content", "bytes 8-9/10", "ij"},
        {"/zxpenc/ten.txt", "bytes=10-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */10", ""},
        {"/zxpenc/ten.txt", "bytes=0-1,4-5", "HTTP/1.1 200 OK", "", "abcdefghij"},
        {"/zxpenc/ten.txt", "lines=1-2", "HTTP/1.1 200 OK", "", "abcdefghij"},
        // Across the end of the first transfer piece: the second piece is decrypted at its own offset.
        {"/zxpenc/big.bin", "bytes=1048571-1048580", "HTTP/1.1 206 Partial Content",
         "bytes " + std::to_string(edge) + "-" + std::to_string(edge + 9) + "/" + std::to_string(plain.size()),
         plain.substr(edge, 10)},
    };
    for (const Case& c : cases) {
        const Answer answer = Ask("GET", c.url, std::string("Range: ") + c.range + "\r\n");
        EXPECT_TRUE(answer.head.starts_with(std::string(c.statusLine) + "\r\n")) << c.range << "\n" << answer.head;
        EXPECT_EQ(answer.head.find("Content-Range: ") == std::string::npos, c.contentRange.empty()) << answer.head;
        if (!c.contentRange.empty()) {
            EXPECT_NE(answer.head.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << answer.head;
        }
        EXPECT_EQ(answer.body, c.body) << c.range;
    }
    // A range with an If-Range the reader cannot check gets the whole file.
    EXPECT_EQ(Ask("GET", "/zxpenc/ten.txt", "Range: bytes=2-4\r\nIf-Range: \"x\"\r\n").body, "abcdefghij");
}

TEST_F(DavServer, IfModifiedSinceComparesWholeSecondsAndFutureTimesCountAsNow)
{
    Start(kStoreKindContainer);
    // 2100-01-01: a file stamped in the future.
    m_store->Add("/zxpenc/future.txt", "f", 159725664000000000ull);
    m_store->Add("/zxpenc/late.txt", "l", MemoryStore::kSomeTime + 5'000'000); // half a second later
    struct Case
    {
        const char* url;
        std::string since;
        const char* statusLine;
    };
    // Times in the store count units of 100 nanoseconds, HTTP dates whole seconds. late.txt is
    // stamped 12:00:00.5, so comparing it unrounded with 12:00:00 would send it again on every
    // request. future.txt counts as changed now, which is before a date an hour ahead, hence 304.
    // A date that cannot be read is ignored and the file is sent.
    const Case cases[] = {
        {"/zxpenc/ten.txt", "Mon, 14 Dec 2026 12:00:00 GMT", "HTTP/1.1 304 Not Modified\r\n"},
        {"/zxpenc/ten.txt", "Mon, 14 Dec 2026 11:59:59 GMT", "HTTP/1.1 200 OK\r\n"},
        {"/zxpenc/late.txt", "Mon, 14 Dec 2026 12:00:00 GMT", "HTTP/1.1 304 Not Modified\r\n"},
        {"/zxpenc/future.txt", httpDateIn(3600), "HTTP/1.1 304 Not Modified\r\n"},
        {"/zxpenc/ten.txt", "not a date", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        const Answer answer = Ask("GET", c.url, "If-Modified-Since: " + c.since + "\r\n");
        EXPECT_TRUE(answer.head.starts_with(c.statusLine)) << c.url << " " << c.since << "\n" << answer.head;
    }
    // A 304 still names the time of the last change, and its length is 0 because no content
    // follows.
    EXPECT_EQ(Ask("GET", "/zxpenc/ten.txt", "If-Modified-Since: Mon, 14 Dec 2026 12:00:00 GMT\r\n").head,
              "HTTP/1.1 304 Not Modified\r\nDate: *\r\nServer: ZXPRoam\r\nConnection: close\r\nLast-Modified: Mon, 14 "
              "Dec 2026 12:00:00 GMT\r\nContent-Length: 0\r\nContent-Type: text/html\r\n");
}

TEST_F(DavServer, AFileThatEndsEarlyClosesTheConnection)
{
    Start(kStoreKindFileMode);
    // Within the first piece, and in a later piece of a body read ahead of the sending.
    for (const std::string& plain : {std::string("12345"), patterned(CMyHttpClient::kTransferPiece * 2 + 5)}) {
        // The entry claims three bytes more than are stored. For "12345" the head announces 8 and
        // only five bytes follow. By then the head is already sent and the status can no longer
        // change, so closing the connection is the one way left to tell the client that the body
        // is short.
        const std::size_t announced = plain.size() + 3;
        m_store->Add("/zxpenc/shrunk.bin", plain).entry.size = announced;
        // Kept alive, a short body would make the next answer's head the end of this body.
        const std::string raw = Raw("GET /zxpenc/shrunk.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "GET /zxpenc/ten.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const Answer answer = split(raw);
        EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(announced) + "\r\n"), std::string::npos)
            << answer.head;
        // Everything after the first head counts as body, so equality also proves that the answer
        // for ten.txt did not follow on the same connection.
        EXPECT_TRUE(answer.body == plain) << plain.size() << " bytes stored, " << answer.body.size() << " sent";
    }
}

TEST_F(DavServer, MkcolAndDeleteAnswerByWhatIsThere)
{
    Start(kStoreKindFileMode);
    // MKCOL separates its refusals: 405 when the name exists, with or without a closing slash, 409
    // when the parent is absent or is a file, and 415 when a body is sent. DELETE refuses the root
    // folder itself, also when it is spelled in capitals with a doubled slash.
    struct Case
    {
        const char* verb;
        const char* url;
        const char* body;
        const char* statusLine;
    };
    // In order: each step sees what the ones before it did.
    const Case cases[] = {
        {"MKCOL", "/zxpenc/New", "", "HTTP/1.1 201 Created\r\n"},
        {"MKCOL", "/zxpenc/New/", "", "HTTP/1.1 405\r\n"},
        {"MKCOL", "/zxpenc", "", "HTTP/1.1 405\r\n"},
        {"MKCOL", "/zxpenc/Missing/Sub", "", "HTTP/1.1 409\r\n"},
        {"MKCOL", "/zxpenc/ten.txt/Sub", "", "HTTP/1.1 409\r\n"},
        {"MKCOL", "/zxpenc/Docs/Sub", "", "HTTP/1.1 201 Created\r\n"},
        {"MKCOL", "/zxpenc/Body", "x", "HTTP/1.1 415 Unsupported Media Type\r\n"},
        {"MKCOL", "/other/New", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"DELETE", "/zxpenc", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"DELETE", "/zxpenc/", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"DELETE", "/ZXPENC//", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"DELETE", "/other/ten.txt", "", "HTTP/1.1 403 Forbidden\r\n"},
        {"DELETE", "/zxpenc/missing.txt", "", "HTTP/1.1 404 Not Found\r\n"},
        {"DELETE", "/zxpenc/ten.txt", "", "HTTP/1.1 200 OK\r\n"},
        {"DELETE", "/zxpenc/ten.txt", "", "HTTP/1.1 404 Not Found\r\n"},
        {"DELETE", "/zxpenc/New", "", "HTTP/1.1 200 OK\r\n"},
        {"DELETE", "/zxpenc/Docs", "", "HTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        // A length is sent in every row, 0 included, so an empty body is stated and only the row
        // with "x" counts as having one.
        const std::string length = std::string("Content-Length: ") + std::to_string(std::strlen(c.body)) + "\r\n";
        const Answer answer = split(Raw(std::string(c.verb) + " " + c.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        length + "Connection: close\r\n\r\n" + c.body));
        EXPECT_TRUE(answer.head.starts_with(c.statusLine)) << c.verb << " " << c.url << "\n" << answer.head;
    }
    // The store is asked by stored path, where each name below zxpenc has the suffix: /zxpenc/New
    // is zxpenc/New.zxpext. A name without it would be absent in any case and prove nothing.
    EXPECT_FALSE(m_store->Has("zxpenc/New.zxpext"));
    // A folder goes with everything in it.
    EXPECT_FALSE(m_store->Has("zxpenc/Docs.zxpext/Sub.zxpext"));
    EXPECT_FALSE(m_store->Has("zxpenc/Docs.zxpext/a b.txt.zxpext"));
    EXPECT_FALSE(m_store->Has("zxpenc/Docs.zxpext"));
    // The MKCOL refused with 415 must not have left a folder behind.
    EXPECT_FALSE(m_store->Has("zxpenc/Body.zxpext"));
    EXPECT_TRUE(m_store->Has("zxpenc"));
}

TEST_F(DavServer, MoveRefusesTheNamespaceAndReplacesOnlyWhenAllowed)
{
    Start(kStoreKindFileMode);
    // Put together after Start from the settings the server runs with, so an absolute Destination
    // names this very server.
    const std::string host = "http://127.0.0.1:" + std::to_string(m_settings.m_Port);
    // Destination may be a full URL or a bare path, and it is decoded before it is compared: %65
    // is the letter e, so %65leven.txt is eleven.txt itself. Without an Overwrite line an existing
    // target is replaced; with F the answer is 412. Moving an entry onto itself is refused first,
    // so replacing the target cannot destroy the source.
    struct Case
    {
        const char* url;
        std::string fields;
        const char* statusLine;
    };
    // In order: each step sees what the ones before it did.
    const Case cases[] = {
        {"/zxpenc/ten.txt", "Destination: " + host + "/zxpenc/eleven.txt\r\n", "HTTP/1.1 201 Created\r\n"},
        {"/zxpenc/ten.txt", "Destination: /zxpenc/twelve.txt\r\n", "HTTP/1.1 404 Not Found\r\n"},
        // Onto itself, however spelled: refused, and the entry stays (the steps below move it on).
        {"/zxpenc/eleven.txt", "Destination: /zxpenc/eleven.txt\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/eleven.txt", "Destination: " + host + "/zxpenc/%65leven.txt\r\nOverwrite: T\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/eleven.txt", "Destination: /zxpenc/eleven.txt\r\nOverwrite: F\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/Docs/", "Destination: /zxpenc/Docs\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/eleven.txt", "Destination: /zxpenc/Docs/a%20b.txt\r\nOverwrite: F\r\n", "HTTP/1.1 412\r\n"},
        {"/zxpenc/eleven.txt", "Destination: /zxpenc/Docs/a%20b.txt\r\n", "HTTP/1.1 201 Created\r\n"},
        {"/zxpenc", "Destination: /zxpenc/Copy\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/Docs", "Destination: " + host + "/zxpenc/\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/Docs", "Destination: /other/Docs\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"/zxpenc/Docs", "", "HTTP/1.1 400 Bad Request\r\n"},
        {"/zxpenc/Docs", "Destination: /zxpenc/Nowhere/Docs\r\n", "HTTP/1.1 409\r\n"},
        {"/zxpenc/Docs/", "Destination: /zxpenc/Moved/\r\n", "HTTP/1.1 201 Created\r\n"},
    };
    for (const Case& c : cases) {
        const Answer answer = Ask("MOVE", c.url, c.fields);
        EXPECT_TRUE(answer.head.starts_with(c.statusLine)) << c.url << " " << c.fields << "\n" << answer.head;
    }
    // Traces the whole chain: ten.txt became eleven.txt, that replaced Docs/a b.txt, and then Docs
    // became Moved. The file therefore holds the ten letters and not its former "hello".
    EXPECT_EQ(Ask("GET", "/zxpenc/Moved/a%20b.txt").body, "abcdefghij");
    EXPECT_TRUE(Ask("GET", "/zxpenc/Docs/a%20b.txt").head.starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(DavServer, CurlReadsListsAndIsRefused)
{
    // Only a curl that runs prints a version, so empty output means there is nothing to test with.
    if (testing::run("curl --version 2>/dev/null").empty())
        GTEST_SKIP() << "curl is not installed";
    Start(kStoreKindFileMode);
    const std::string plain = patterned(CMyHttpClient::kTransferPiece + 1);
    m_store->Add("/zxpenc/Docs/big.bin", plain);
    // Quiet apart from errors, held to HTTP/1.1, and given at most 20 seconds, so that a server
    // that stops answering fails the test and does not hang it.
    const std::string curl = "curl -sS --http1.1 -m 20 ";
    EXPECT_TRUE(testing::run(curl + Base() + "/zxpenc/Docs/big.bin") == plain);
    EXPECT_EQ(testing::run(curl + "-r 2-4 " + Base() + "/zxpenc/ten.txt"), "cde");
    // The body is thrown away and just the status code is printed. The connection still goes to
    // the loopback address; only the Host line is foreign.
    EXPECT_EQ(
        testing::run(curl + "-o /dev/null -w '%{http_code}' -H 'Host: evil.example' " + Base() + "/zxpenc/ten.txt"),
        "400");
    EXPECT_EQ(testing::run(curl + "-o /dev/null -w '%{http_code}' -H 'Origin: https://evil.example' " + Base() +
                           "/zxpenc/ten.txt"),
              "403");
    // With -I curl sends HEAD, so the length of 10 is reported without the content.
    const std::string head = testing::run(curl + "-I " + Base() + "/zxpenc/ten.txt");
    EXPECT_NE(head.find("Content-Length: 10"), std::string::npos) << head;
    // Following the redirect of the server's root, curl lists the tree.
    const std::string listing = testing::run(curl + "-L -X PROPFIND -H 'Depth: 1' " + Base() + "/");
    // Because -X sets the verb, curl repeats PROPFIND, with its Depth line, at the address it is
    // redirected to. Seeing children here shows that the Location sent for the root leads to a
    // folder that can be listed.
    EXPECT_NE(listing.find("<D:href>/zxpenc/Docs</D:href>"), std::string::npos) << listing;
    EXPECT_NE(listing.find("<D:href>/zxpenc/ten.txt</D:href>"), std::string::npos) << listing;
}

} // namespace
} // namespace zxp::roam
