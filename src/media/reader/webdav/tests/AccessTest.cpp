/*
 * Checks which requests may reach the server: the Host has to name this machine, and so does an
 * Origin when one is sent. The first test hands plain text to HostIsLoopback and OriginIsLoopback.
 * The second takes whole request heads through AssembleRequest and ParseRequestText, and only then
 * asks AccessStatus for its verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/reader/webdav/Access.h"

namespace zxp::roam {
namespace {

TEST(Access, LoopbackHostsAndOrigins)
{
    // The name is compared whole and without regard to case, and a colon must be followed by a
    // port that is a number up to 65535. So 65535 passes, 65536 fails, and a longer name that
    // merely starts with localhost fails.
    const struct
    {
        const char* host;
        bool loopback;
    } hosts[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost", true},
        {"LocalHost:65535", true},
        {"localhost:65536", false},
        {"localhost:", false},
        {"localhost:80x", false},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.2", false},
        {"", false},
        {"[::1]:80", false},
    };
    for (const auto& h : hosts) {
        EXPECT_EQ(HostIsLoopback(h.host), h.loopback) << h.host;
    }

    const struct
    {
        const char* origin;
        bool loopback;
    } origins[] = {
        {"http://127.0.0.1:8080", true},
        {"HTTPS://localhost", true},
        {"http://localhost/", false},
        {"http://evil.example", false},
        {"http://localhost.evil.example", false},
        {"null", false},
        {"file://", false},
        {"http://", false},
    };
    for (const auto& o : origins) {
        EXPECT_EQ(OriginIsLoopback(o.origin), o.loopback) << o.origin;
    }
}

TEST(Access, StatusOfParsedRequests)
{
    // Status 0 lets the request through. A missing Host is refused in HTTP/1.1 but not in 1.0, and
    // two Host lines give 400 even though the first is a loopback name.
    const struct
    {
        const char* head;
        int status;
    } cases[] = {
        {"PROPFIND /zxpenc/ HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", 0},
        {"GET /zxpenc/a HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n", 400},
        {"GET /zxpenc/a HTTP/1.1\r\n\r\n", 400},
        {"GET /zxpenc/a HTTP/1.0\r\n\r\n", 0},
        {"GET /zxpenc/a HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5000\r\n\r\n", 0},
        {"PUT /zxpenc/a HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\n\r\n", 403},
        {"PUT /zxpenc/a HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n\r\n", 403},
        {"GET /zxpenc/a HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        std::string pending = c.head;
        CW3MFCRequest request;
        ASSERT_EQ(AssembleRequest(pending, {}, request), HeadStatus::Complete) << c.head;
        ASSERT_TRUE(ParseRequestText(request)) << c.head;
        EXPECT_EQ(AccessStatus(request), c.status) << c.head;
    }
}

} // namespace
} // namespace zxp::roam
