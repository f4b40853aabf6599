/*
 * Drives AssembleRequest and ParseRequestText over literal request bytes. Assembly takes a head,
 * with what has arrived of its body, off the front of a pending string, or refuses and leaves that
 * string alone; parsing then turns the request's text into verb, URL and fields. The tests call
 * the two in that order on one request object. The assemble helper plays the reading side, so the
 * same bytes can be cut up in different ways and the results compared.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/reader/server/Request.h"

namespace zxp::roam {
namespace {

// Feeds bytes in the given piece sizes and collects every request assembled, as a worker would.
struct Assembled
{
    // Head and body together, recorded once the body is whole.
    std::vector<std::string> raw;
    std::vector<std::uint32_t> lengths;
    // Result of the latest AssembleRequest call; Incomplete after a clean run, because the emptied
    // pending string holds no further head.
    HeadStatus last = HeadStatus::Incomplete;
};

// Keeps two states: while a body is owed, new bytes go straight to that request; otherwise they
// join pending and are assembled. The pieces should add up to the length of bytes, since substr
// throws once the start lies past the end.
Assembled assemble(const std::string& bytes, const std::vector<std::size_t>& pieces, const RequestLimits& limits = {})
{
    Assembled out;
    std::string pending;
    CW3MFCRequest current;
    // Body bytes still owed to current. While this is above zero no new head may be assembled, or
    // body text would be read as a request.
    std::size_t at = 0, missing = 0;
    auto finish = [&out, &current] {
        out.raw.push_back(current.m_RawRequest);
        out.lengths.push_back(current.m_ContentLength);
    };
    for (std::size_t piece : pieces) {
        std::string chunk = bytes.substr(at, piece);
        at += piece;
        // A body that did not come whole with its head is completed from what follows (in the
        // server: the entity and chunk reads, which never read past the body).
        if (missing > 0) {
            // Takes no more than the body needs. With "he" of "hello" already there and "lloGET"
            // arriving, three bytes complete the body and "GET" goes on to pending.
            const std::size_t take = std::min(missing, chunk.size());
            current.m_RawRequest.append(chunk, 0, take);
            chunk.erase(0, take);
            missing -= take;
            if (missing == 0)
                finish();
        }
        pending += chunk;
        // One piece may hold several requests, so this goes on until the head is incomplete or
        // refused, or a body is still owed.
        while (missing == 0) {
            // Starts from an empty request so that nothing of the previous one carries over.
            current = CW3MFCRequest{};
            out.last = AssembleRequest(pending, limits, current);
            if (out.last != HeadStatus::Complete)
                break;
            // Both sides are unsigned; this relies on BodyWithHead holding at most m_ContentLength
            // bytes, with the surplus left in pending.
            missing = current.m_ContentLength - current.BodyWithHead().size();
            if (missing == 0)
                finish();
        }
        // A refusal ends the run. The refused bytes are still at the front of pending, so feeding
        // more would meet the same head again.
        if (out.last != HeadStatus::Incomplete && out.last != HeadStatus::Complete)
            break;
    }
    return out;
}

// Bodies run straight into the next request line, so a length miscounted by one byte spoils the
// request that follows. One length field is in lower case to check that names match in either
// case.
const std::string kPipelined = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                               "POST /b HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello"
                               "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                               "GET /d HTTP/1.1\r\n\r\n";

TEST(RequestAssembly, SplitsGiveTheSameRequests)
{
    // The uncut run is the reference, checked against literals first; the runs with single bytes
    // and random pieces are then compared with it.
    const Assembled whole = assemble(kPipelined, {kPipelined.size()});
    ASSERT_EQ(whole.raw.size(), 4u);
    EXPECT_EQ(whole.raw[0], "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(whole.raw[1], "POST /b HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello");
    EXPECT_EQ(whole.raw[2], "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(whole.lengths, (std::vector<std::uint32_t>{0, 5, 3, 0}));

    EXPECT_EQ(assemble(kPipelined, std::vector<std::size_t>(kPipelined.size(), 1)).raw, whole.raw);
    // A fixed seed makes the cuts the same on each run, so the round number in a failure is enough
    // to repeat it.
    std::mt19937 random(20261214);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> pieces;
        for (std::size_t left = kPipelined.size(); left > 0;) {
            // Pieces are 1 to 40 bytes long, and the last is cut to what is left so that the sum
            // matches the input exactly.
            const std::size_t piece = std::min<std::size_t>(left, 1 + random() % 40);
            pieces.push_back(piece);
            left -= piece;
        }
        EXPECT_EQ(assemble(kPipelined, pieces).raw, whole.raw) << "round " << round;
    }
}

TEST(RequestAssembly, HostileHeadsAreRefused)
{
    RequestLimits limits;
    limits.maxHead = 256;
    limits.maxBody = 1000;
    // 309 bytes with its line end, which alone exceeds the 256 allowed for a head.
    const std::string longLine = "X-Pad: " + std::string(300, 'a') + "\r\n";
    const struct
    {
        const char* name;
        std::string bytes;
        // Complete speaks of the head, not of the whole body. The last case declares 40 body bytes
        // and brings 22, and the PUT of 4294967295 bytes brings none. That PUT also shows that
        // maxBody, 1000 here, does not bound PUT, while a POST of 1001 is refused.
        HeadStatus status;
    } cases[] = {
        {"head over the limit without an end", "GET / HTTP/1.1\r\n" + longLine, HeadStatus::HeadTooLarge},
        {"head over the limit with an end", "GET / HTTP/1.1\r\n" + longLine + "\r\n", HeadStatus::HeadTooLarge},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", HeadStatus::BodyTooLarge},
        {"PUT bodies stream", "PUT / HTTP/1.1\r\nContent-Length: 4294967295\r\n\r\n", HeadStatus::Complete},
        {"length beyond 32 bits", "PUT / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", HeadStatus::BadLength},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::BadLength},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HeadStatus::BadLength},
        {"length with letters", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", HeadStatus::BadLength},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HeadStatus::BadLength},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         HeadStatus::BadLength},
        {"repeated equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
         HeadStatus::Complete},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::TransferEncoding},
        {"length line in the body is body", "PUT / HTTP/1.1\r\nContent-Length: 40\r\n\r\nContent-Length: 99\r\n\r\n",
         HeadStatus::Complete},
    };
    for (const auto& c : cases) {
        std::string pending = c.bytes;
        CW3MFCRequest request;
        EXPECT_EQ(AssembleRequest(pending, limits, request), c.status) << c.name;
        // A completed request is taken out of pending, so the comparison makes sense for refusals
        // alone.
        if (c.status != HeadStatus::Complete) {
            EXPECT_EQ(pending, c.bytes) << c.name << ": refused bytes stay where they were";
        }
    }
    EXPECT_EQ(StatusForRefusal(HeadStatus::HeadTooLarge), 431);
    EXPECT_EQ(StatusForRefusal(HeadStatus::BodyTooLarge), 413);
    EXPECT_EQ(StatusForRefusal(HeadStatus::BadLength), 400);
    EXPECT_EQ(StatusForRefusal(HeadStatus::TransferEncoding), 501);
}

TEST(RequestParsing, StartLineAndFields)
{
    const struct
    {
        const char* head;
        bool ok;
        HttpVerb verb;
        // Major version in the upper 16 bits, minor in the lower: 1.1 is 0x10001 and 1.0 is
        // 0x10000.
        std::uint32_t version;
    } cases[] = {
        {"get /x HTTP/1.1\r\n\r\n", true, HTTP_VERB_GET, 0x10001},
        {"PROPFIND /x HTTP/1.0\r\n\r\n", true, HTTP_VERB_PROPFIND, 0x10000},
        {"GET /x\r\n\r\n", false, HTTP_VERB_GET, 0},
        {"COPY /x\r\n\r\n", true, HTTP_VERB_OTHER, 0x10001},
        {"GET /x HTTP/1\r\n\r\n", false, HTTP_VERB_GET, 0},
        {"GET /x FTP/1.1\r\n\r\n", false, HTTP_VERB_GET, 0},
        {"\r\nGET /x HTTP/1.1\r\n\r\n", false, HTTP_VERB_OTHER, 0},
    };
    for (const auto& c : cases) {
        std::string pending = c.head;
        CW3MFCRequest request;
        // Assembly looks for the end of the head and the body length; a bad start line passes it
        // and is left for ParseRequestText to refuse.
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete) << c.head;
        EXPECT_EQ(ParseRequestText(request), c.ok) << c.head;
        // Verb and version in the refused rows are fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(request.m_Verb, c.verb) << c.head;
            EXPECT_EQ(request.m_HttpVersion, c.version) << c.head;
        }
    }

    // The body is exactly 24 bytes (10 + 14) and is made of lines that look like fields, so a
    // parser running past the blank line would pick up Depth and Overwrite. The line without a
    // colon must be skipped without refusing the request.
    std::string pending = "PUT /dir/a%20b.txt?q=1 HTTP/1.1\r\nDestination: /one\r\nno colon here\r\n"
                          "Destination: /two\r\nConnection: TE, keep-alive\r\nContent-Length: 24\r\n\r\n"
                          "Depth: 7\r\nOverwrite: F\r\n";
    CW3MFCRequest request;
    ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
    ASSERT_TRUE(ParseRequestText(request));
    EXPECT_EQ(request.m_RawURL, "/dir/a%20b.txt?q=1");
    EXPECT_EQ(request.m_RawQuery, "q=1");
    // The later of two Destination fields wins.
    EXPECT_EQ(request.m_Destination, "/two");
    // keep-alive counts although it is the second item of a comma-separated list.
    EXPECT_TRUE(request.m_KeepAliveRequested);
    EXPECT_EQ(request.m_Depth, 0) << "body lines are never fields";
    // The value that stands when the head has no Overwrite field.
    EXPECT_EQ(request.m_Overwrite, "T");
    // Field names are stored in upper case, whatever the client sent.
    EXPECT_EQ(request.m_Headers.count("DESTINATION"), 1u);
}

TEST(RequestParsing, IfModifiedSinceIsAConditionOnlyWhenReadable)
{
    const struct
    {
        const char* field;
        bool present;
        std::uint16_t year;
    } cases[] = {
        {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", true, 1994},
        {"if-modified-since: Sun, 06 Nov 1994", false, 0},
        {"If-Modified-Since: yesterday", false, 0},
    };
    for (const auto& c : cases) {
        std::string pending = std::string("GET /x HTTP/1.1\r\n") + c.field + "\r\n\r\n";
        CW3MFCRequest request;
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
        // An unreadable date drops the condition, not the request: parsing succeeds, the flag
        // stays false and the year stays 0.
        EXPECT_TRUE(ParseRequestText(request)) << c.field;
        EXPECT_EQ(request.m_IfModifiedSincePresent, c.present) << c.field;
        EXPECT_EQ(request.m_IfModifiedSince.wYear, c.year) << c.field;
    }
}

TEST(RequestParsing, UriIsSplitBeforeItIsDecoded)
{
    // Splitting first keeps an encoded %3F inside the path, and only the first plain question mark
    // separates the query. Control characters are refused in the path, but a line feed is accepted
    // in the query. A lone %C3 or %FF is not valid UTF-8 and refuses the request in either part.
    const struct
    {
        const char* uri;
        bool ok;
        std::u16string url, query;
    } cases[] = {
        {"/dir/a%20b+c.txt", true, u"/dir/a b+c.txt", u""},
        {"/what%3F.txt?x=%3F", true, u"/what?.txt", u"x=?"},
        {"/a?b?c", true, u"/a", u"b?c"},
        {"/caf%C3%A9", true, u"/caf\u00e9", u""},
        {"/a%00.txt", false, u"", u""},
        {"/a%0A.txt", false, u"", u""},
        {"/a%7F", false, u"", u""},
        {"/bad%C3", false, u"", u""},
        {"/ok?bad=%FF", false, u"", u""},
        {"/ok?nl=%0A", true, u"/ok", u"nl=\n"},
    };
    for (const auto& c : cases) {
        std::string pending = std::string("GET ") + c.uri + " HTTP/1.1\r\n\r\n";
        CW3MFCRequest request;
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
        EXPECT_EQ(ParseRequestText(request), c.ok) << c.uri;
        if (!c.ok)
            continue;
        // The raw URL keeps its escapes and its query, unlike m_Url and m_Query.
        EXPECT_EQ(request.m_RawURL, c.uri);
        EXPECT_TRUE(request.m_Url == c.url) << c.uri;
        EXPECT_TRUE(request.m_Query == c.query) << c.uri;
    }
}

TEST(RequestParsing, DestinationDecodedOnce)
{
    // In %2541 the %25 becomes a percent sign and the 41 after it stays text; a second decoding
    // would turn it into "A" and name another resource.
    const struct
    {
        const char* value;
        bool ok;
        std::u16string path;
    } cases[] = {
        {"http://localhost/zxpenc/new%20name%3F", true, u"http://localhost/zxpenc/new name?"},
        {"/zxpenc/%2541", true, u"/zxpenc/%41"},
        {"/zxpenc/a%00b", false, u""},
        {"/zxpenc/%E9t%E9", false, u""},
    };
    for (const auto& c : cases) {
        std::string pending = std::string("MOVE /zxpenc/a HTTP/1.1\r\nDestination: ") + c.value + "\r\n\r\n";
        CW3MFCRequest request;
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
        EXPECT_EQ(ParseRequestText(request), c.ok) << c.value;
        // The field as received is kept even when its decoded form is refused.
        EXPECT_EQ(request.m_Destination, c.value);
        if (c.ok) {
            EXPECT_TRUE(request.m_DestinationPath == c.path) << c.value;
        }
    }
}

TEST(RequestParsing, SplitHeaderLine)
{
    // Both start with a marker because a line without a colon must leave the caller's strings
    // untouched.
    std::string name = "keep", value = "keep";
    EXPECT_FALSE(SplitHeaderLine("no colon", name, value));
    EXPECT_EQ(name, "keep");
    EXPECT_TRUE(SplitHeaderLine("  Content-Length :  5  ", name, value));
    EXPECT_EQ(name, "Content-Length");
    EXPECT_EQ(value, "5");
    // The split is at the first colon, so colons inside the value survive.
    EXPECT_TRUE(SplitHeaderLine("If: (<a:b>)", name, value));
    EXPECT_EQ(value, "(<a:b>)");
}

TEST(RequestParsing, BareLineFeedsEndLinesToo)
{
    // Body framing and fields must come from the same lines, whichever line end a client sends.
    const std::string bytes = "POST /b HTTP/1.1\nHost: here\r\nContent-Length: 5\nDepth: 1\n\nhello"
                              "GET /c HTTP/1.1\n\n";
    // The first head mixes LF and CRLF, and its Content-Length line ends in a bare LF. Were that
    // line missed, "hello" would be taken as the start of the next request.
    const Assembled whole = assemble(bytes, {bytes.size()});
    ASSERT_EQ(whole.raw.size(), 2u);
    EXPECT_EQ(whole.raw[0], "POST /b HTTP/1.1\nHost: here\r\nContent-Length: 5\nDepth: 1\n\nhello");
    EXPECT_EQ(whole.lengths, (std::vector<std::uint32_t>{5, 0}));
    EXPECT_EQ(assemble(bytes, std::vector<std::size_t>(bytes.size(), 1)).raw, whole.raw);

    // The helper keeps raw text and lengths only, so the fields are checked on a request assembled
    // here; the GET simply remains in pending.
    std::string pending = bytes;
    CW3MFCRequest request;
    ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
    ASSERT_TRUE(ParseRequestText(request));
    EXPECT_EQ(request.m_RequestLine, "POST /b HTTP/1.1");
    EXPECT_EQ(request.m_Host, "here") << "a CR before the LF is not part of the value";
    EXPECT_EQ(request.m_Depth, 1);
    EXPECT_EQ(request.BodyWithHead(), "hello");
}

TEST(RequestParsing, RefusedHeads)
{
    // Strings with a NUL are built with their length (29 and 30 bytes), because a plain literal
    // would be cut at the NUL. In the policy rows, an Authorization field is accepted while both
    // flags are off and refused when one is on; a request without the field passes even with both
    // on.
    const struct
    {
        const char* name;
        std::string head;
        CredentialPolicy policy;
        bool ok;
    } cases[] = {
        {"NUL in a value", std::string("GET /x HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29), {}, false},
        {"NUL before a field", std::string("GET /x HTTP/1.1\r\n\0Depth: 1\r\n\r\n", 30), {}, false},
        {"leading bare LF", "\nGET /x HTTP/1.1\n\n", {}, false},
        {"credentials while none are asked for",
         "GET /x HTTP/1.1\r\nAuthorization: Basic Zm9vOmJhcg==\r\n\r\n",
         {},
         true},
        {"credentials nobody can check",
         "GET /x HTTP/1.1\r\nAuthorization: Basic Zm9vOmJhcg==\r\n\r\n",
         {true, false},
         false},
        {"NTLM offered", "GET /x HTTP/1.1\r\nauthorization: NTLM TlRMTVNTUAAB\r\n\r\n", {false, true}, false},
        {"no credentials with a scheme offered", "GET /x HTTP/1.1\r\n\r\n", {true, true}, true},
    };
    for (const auto& c : cases) {
        std::string pending = c.head;
        CW3MFCRequest request;
        // These heads must get through assembly, which proves that the refusal below comes from
        // parsing.
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete) << c.name;
        EXPECT_EQ(ParseRequestText(request, c.policy), c.ok) << c.name;
    }
}

TEST(RequestParsing, HostAndOriginAreKeptAsReceived)
{
    std::string pending = "PROPFIND / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n"
                          "host: localhost:8080\r\n\r\n";
    CW3MFCRequest request;
    ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete);
    ASSERT_TRUE(ParseRequestText(request));
    EXPECT_EQ(request.m_Host, "localhost:8080") << "a later field replaces an earlier one";
    EXPECT_EQ(request.m_Origin, "http://evil.example");

    CW3MFCRequest fresh;
    // A request not yet parsed must not pass for a GET.
    EXPECT_EQ(fresh.m_Verb, HTTP_VERB_OTHER);
    EXPECT_TRUE(fresh.m_Host.empty() && fresh.m_Origin.empty() && fresh.m_Headers.empty());
}

} // namespace
} // namespace zxp::roam
