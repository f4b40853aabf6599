/*
 * Builds response heads with CW3MFCResponseHeader and compares the exact bytes. Lines appear in
 * the order of the Add calls, and GetData closes them with the blank line. A value that could
 * break out of its line is refused, and the header as a whole then stops being valid.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/reader/server/ResponseHeader.h"

namespace zxp::roam {
namespace {

TEST(ResponseHeader, StatusLines)
{
    const struct
    {
        int code;
        // 405 and 431 have no reason phrase: the line ends right after the number, without a
        // trailing space.
        const char* line;
    } cases[] = {{200, "HTTP/1.1 200 OK\r\n"},
                 {206, "HTTP/1.1 206 Partial Content\r\n"},
                 {207, "HTTP/1.1 207 Multi-Status\r\n"},
                 {302, "HTTP/1.1 302 Moved Temporarily\r\n"},
                 {405, "HTTP/1.1 405\r\n"},
                 {416, "HTTP/1.1 416 Range Not Satisfiable\r\n"},
                 {423, "HTTP/1.1 423 Locked\r\n"},
                 {431, "HTTP/1.1 431\r\n"},
                 {503, "HTTP/1.1 503 Service Unavailable\r\n"}};
    for (const auto& c : cases) {
        CW3MFCResponseHeader header;
        header.AddStatusCode(c.code);
        // The extra line end is the blank line that GetData appends.
        EXPECT_EQ(header.GetData(), std::string(c.line) + "\r\n") << c.code;
    }
}

TEST(ResponseHeader, DatesAreRfc1123)
{
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 117 and 0 mean January 2017.
    t.tm_year = 117;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_wday = 0;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(HttpDateText(t), "Sun, 01 Jan 2017 09:05:03 GMT");
    CW3MFCResponseHeader header;
    header.AddLastModified(t);
    EXPECT_EQ(header.GetData(), "Last-Modified: Sun, 01 Jan 2017 09:05:03 GMT\r\n\r\n");
}

TEST(ResponseHeader, OptionsAnswerLines)
{
    CW3MFCResponseHeader header;
    header.AddStatusCode(200);
    header.AddDAV();
    header.AddMSAuthorVia();
    header.AddAllow();
    header.AddContentLength(0);
    EXPECT_TRUE(header.AddContentType("httpd/unix-directory"));
    // An empty challenge gives the bare scheme name, as in the opening answer of an NTLM exchange.
    EXPECT_TRUE(header.AddWwwAuthenticateNTLM(""));
    EXPECT_TRUE(header.AddLockToken("opaquelocktoken:1"));
    EXPECT_EQ(header.GetData(), "HTTP/1.1 200 OK\r\nDAV: 1,2\r\nMS-Author-Via: DAV\r\n"
                                "Allow: OPTIONS,GET,HEAD,POST,PUT,DELETE,PROPFIND,PROPPATCH,MOVE,MKCOL,LOCK,UNLOCK\r\n"
                                "Content-Length: 0\r\nContent-Type: httpd/unix-directory\r\n"
                                "WWW-Authenticate: NTLM\r\nLock-Token: <opaquelocktoken:1>\r\n\r\n");
    EXPECT_TRUE(header.IsValid());
}

TEST(ResponseHeader, LineBreaksInValuesAreRefused)
{
    // The last value is built with its length so that the NUL is part of it.
    const std::string bad[] = {"a\r\nSet-Cookie: x", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const auto& value : bad) {
        CW3MFCResponseHeader header;
        header.AddStatusCode(200);
        EXPECT_FALSE(header.AddLocation(value));
        // The status line before it was good, yet one refused value marks the entire header
        // invalid, so a caller can check once at the end.
        EXPECT_FALSE(header.IsValid());
        EXPECT_EQ(header.GetData().find("Set-Cookie"), std::string::npos);
    }
    CW3MFCResponseHeader header;
    // The angle brackets put around a lock token do not exempt it from the check.
    EXPECT_FALSE(header.AddLockToken("x>\r\nEvil: 1"));
    EXPECT_FALSE(header.IsValid());
}

} // namespace
} // namespace zxp::roam
