// The HTTP layer against a real HTTPS server on loopback (cpp-httplib, with a CA and server
// certificate made for the test by the openssl command) and through a real tinyproxy.
#include "platform/http/Http.h"
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/http/testing/Tinyproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace zxp::platform::http {
namespace {

namespace fs = std::filesystem;

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The certificates and the server are made once and shared by the tests through static members,
// since generating keys is slow; SetUp() decides for each test whether they can be used.
class HttpLayer : public ::testing::Test
{
protected:
    // A failure here is not reported at once: it leaves `server` null or pki->missing() filled,
    // and SetUp() turns that into a failed or skipped test.
    static void SetUpTestSuite()
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("zxphttp-" + std::to_string(::getpid()));
        pki = std::make_unique<zxp::testing::TestPki>(dir);
        if (!pki->missing().empty())
            return;
        server = std::make_unique<zxp::testing::LoopbackServer>(pki->file("server.pem"), pki->file("server.key"));
        // Echoes what the server saw, joined by bars, so that one comparison covers the version,
        // three headers and the body.
        server->server().Post("/srv/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.version + "|" + req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("User-Agent") + "|" + req.get_header_value("Pragma") + "|" +
                                req.body,
                            "text/plain");
        });
        server->server().Get("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        server->server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'b'), "text/plain");
        });
        if (!server->start())
            server.reset();
        port = server ? server->port() : 0;
    }
    static void TearDownTestSuite()
    {
        // The server stops before its certificate folder is removed.
        server.reset();
        pki.reset();
        std::error_code ec;
        // The overload with an error code does not throw when something cannot be deleted.
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        // Without openssl or the certificates there is nothing to test, so this skips; a server
        // that did not start is a failure instead. The proxy variables are cleared before each
        // test, as they would divert the loopback requests.
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(server) << "the loopback server did not start";
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("http_proxy");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
    }
    // Another host name reaches the same server under a name that its certificate does not carry.
    static std::string url(const std::string& path, const char* host = "127.0.0.1")
    {
        return "https://" + std::string(host) + ":" + std::to_string(port) + path;
    }
    static Options verified()
    {
        // The baseline the tests change one setting at a time; without caFile the test CA is
        // unknown and the handshake is refused.
        Options o;
        o.caFile = pki->file("ca.pem");
        o.connectTimeoutSeconds = 10;
        o.totalTimeoutSeconds = 20;
        return o;
    }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::TestPki> pki;
    static inline std::unique_ptr<zxp::testing::LoopbackServer> server;
    static inline int port = 0;
};

TEST_F(HttpLayer, PostsAFormAsTheEnterpriseRequestsDo)
{
    Options o = verified();
    o.method = Method::Post;
    // The body holds an escaped plus sign, a slash and a trailing equals sign, to show that
    // perform() sends the bytes as given and does not encode them again.
    o.body = "CompanyKey=a%2Bb&X=1/2=";
    o.contentType = "application/x-www-form-urlencoded";
    o.userAgent = "Zentrox+ User Client";
    o.headers = {"Pragma: no-cache"};
    // The echoed version, HTTP/1.0, shows that this setting reached the wire.
    o.http10 = true;
    Response r;
    ASSERT_EQ(perform(url("/srv/echo"), o, r), kOk);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "HTTP/1.0|application/x-www-form-urlencoded|Zentrox+ User Client|no-cache|"
                      "CompanyKey=a%2Bb&X=1/2=");
}

TEST_F(HttpLayer, StatusesAndFailures)
{
    // An HTTP error status is still a completed exchange: 500 and 404 come with kOk. When no
    // answer arrives, the result names the reason and the status stays 0.
    const struct
    {
        const char* what;
        std::string url;
        bool trustCa;
        std::uint32_t result;
        long status;
    } cases[] = {
        {"server error", url("/fail"), true, kOk, 500},
        {"missing page", url("/none"), true, kOk, 404},
        {"unknown CA", url("/fail"), false, kUnknownCa, 0},
        {"wrong host name", url("/fail", "localhost"), true, kHostNameInvalid, 0},
        {"nobody listening", "https://127.0.0.1:1/", true, kCannotConnect, 0},
        {"not a URL", "ftp://127.0.0.1/", true, kInvalidUrl, 0},
    };
    for (const auto& c : cases) {
        Options o = verified();
        if (!c.trustCa)
            o.caFile.clear(); // the system's store, which does not know the test CA
        // A fresh response for each case, so that a status from the one before cannot pass for
        // this one's.
        Response r;
        const std::uint32_t result = perform(c.url, o, r);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    Response r;
    perform(url("/fail"), verified(), r);
    EXPECT_EQ(r.statusText, "Internal Server Error");
}

TEST_F(HttpLayer, CapsCollectedAnswersAndStreamsToASink)
{
    Options o = verified();
    // One byte less than the 100000 that /big sends, so the answer is refused; with exactly 100000
    // below it is accepted, which makes the limit inclusive.
    o.maxAnswer = 99999;
    Response r;
    EXPECT_EQ(perform(url("/big"), o, r), kAnswerTooLarge);
    o.maxAnswer = 100000;
    ASSERT_EQ(perform(url("/big"), o, r), kOk);
    EXPECT_EQ(r.body.size(), 100000u);

    struct Counting : Sink
    {
        // With SIZE_MAX the comparison in data() stays true, so by default this sink takes the
        // whole answer.
        std::size_t bytes = 0, stopAfter = SIZE_MAX;
        std::uint64_t lastTotal = 0;
        bool data(std::span<const std::uint8_t> b) override
        {
            bytes += b.size();
            // Returning false asks perform() to stop the transfer.
            return bytes < stopAfter;
        }
        bool progress(std::uint64_t, std::uint64_t total) override
        {
            // Keeps the largest total reported, so a call that gives a smaller one does not hide
            // it.
            lastTotal = std::max(lastTotal, total);
            return true;
        }
    } sink;
    o.maxAnswer = 10; // a sink takes any size
    ASSERT_EQ(perform(url("/big"), o, r, &sink), kOk);
    EXPECT_EQ(sink.bytes, 100000u);
    EXPECT_EQ(sink.lastTotal, 100000u);
    EXPECT_TRUE(r.body.empty());
    Counting stopping;
    // The first piece holds at least one byte, and 1 < 1 is false, so the transfer ends there with
    // kCancelled.
    stopping.stopAfter = 1;
    EXPECT_EQ(perform(url("/big"), o, r, &stopping), kCancelled);
}

TEST_F(HttpLayer, ChecksRevocationAgainstACrlFile)
{
    // A failure and not a skip: with openssl present the lists are expected to be there.
    ASSERT_TRUE(pki->crls()) << "openssl ca could not make the revocation lists";
    const struct
    {
        const char* crl;
        bool ignore;
        std::uint32_t result;
    } cases[] = {
        {"good.crl", false, kOk},
        {"revoked.crl", false, kRevoked},
        {"expired.crl", false, kRevocationUnknown},
        {"expired.crl", true, kOk}, // the one resend without the check
        {"missing.crl", false, kRevocationUnknown},
    };
    // The server and its certificate stay the same; the outcome turns on the list alone. An
    // expired or absent list gives kRevocationUnknown, not kRevoked. The 500 from /fail does not
    // matter here.
    for (const auto& c : cases) {
        Options o = verified();
        o.crlFile = pki->file(c.crl);
        o.ignoreRevocation = c.ignore;
        Response r;
        EXPECT_EQ(perform(url("/fail"), o, r), c.result) << c.crl << (c.ignore ? " ignored" : "");
    }
}

TEST_F(HttpLayer, ExaminesAStapledOcspAnswer)
{
    ASSERT_TRUE(pki->ocsp()) << "openssl ocsp could not make the stapled answers";
    const struct
    {
        const char* staple; // empty: the server staples nothing
        bool ignore;
        bool require;
        std::uint32_t result;
        // Whether r.revocationChecked is expected to be set; it stays false when the check is
        // ignored or nothing was stapled.
        bool checked;
    } cases[] = {
        {"good.ocsp", false, false, kOk, true},         {"good.ocsp", false, true, kOk, true},
        {"revoked.ocsp", false, false, kRevoked, true}, {"forged.ocsp", false, false, kRevocationUnknown, true},
        {"forged.ocsp", true, false, kOk, false},       {"", false, false, kOk, false},
        {"", false, true, kRevocationUnknown, false},
    };
    // Each case gets a server of its own, because the stapled answer has to be set before start().
    for (const auto& c : cases) {
        zxp::testing::LoopbackServer stapling(pki->file("server.pem"), pki->file("server.key"));
        // An empty name has to reach staple() as it is; passed through pki->file() it would become
        // the folder's path.
        ASSERT_TRUE(stapling.staple(*c.staple != 0 ? pki->file(c.staple) : std::string{}));
        stapling.server().Get(
            "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        ASSERT_TRUE(stapling.start());
        Options o = verified();
        o.ignoreRevocation = c.ignore;
        o.requireRevocation = c.require;
        Response r;
        const std::string label = std::string(c.staple) + (c.ignore ? " ignored" : "") + (c.require ? " required" : "");
        EXPECT_EQ(perform(stapling.url("/ok"), o, r), c.result) << label;
        EXPECT_EQ(r.revocationChecked, c.checked) << label;
        // A refused handshake brings no body, so the body is compared for accepted cases alone.
        if (c.result == kOk) {
            EXPECT_EQ(r.body, "ok") << label;
        }
    }
}

TEST_F(HttpLayer, TunnelsThroughAnAuthenticatingProxy)
{
    if (!run("command -v tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    // The proxy may tunnel to the shared server's port, which is why the suite's server has to be
    // running by now.
    zxp::testing::Tinyproxy proxy(dir, port);
    if (!proxy.listening())
        GTEST_SKIP() << "tinyproxy did not start";

    Options o = verified();
    o.proxy = proxy.address();
    Response r;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    // The proxy's own refusal comes back as a completed exchange with status 407, not as an error
    // of perform().
    EXPECT_EQ(r.status, 407) << "no credentials";

    const SecureBuffer wrong("nope", 4);
    o.proxyUser = "zxpuser";
    // The options hold a pointer, so the buffer has to outlive the perform() call.
    o.proxyPassword = &wrong;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    EXPECT_EQ(r.status, 407) << "wrong credentials";

    const SecureBuffer right("s3cret", 6);
    o.proxyPassword = &right;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    // Only the server behind the proxy answers /fail with 500, so this status shows that the
    // tunnel was open.
    EXPECT_EQ(r.status, 500) << "through the tunnel to the server";

    // The system's settings: the environment names the proxy.
    Options system = verified();
    ::setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ASSERT_EQ(perform(url("/fail"), system, r), kOk);
    // These options name neither proxy nor credentials, so a 407 can come only from the proxy in
    // the environment; a direct connection would give 500.
    EXPECT_EQ(r.status, 407) << "the environment's proxy was used";
    ::unsetenv("https_proxy");
}

TEST(HttpQueryValue, EncodesAllButUnreserved)
{
    // The two bytes of the UTF-8 letter are escaped one by one, a space becomes %20 and not a plus
    // sign, and the empty string stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"4.1.10.123", "4.1.10.123"},   {"a b&c=d", "a%20b%26c%3Dd"}, {"x/y?z#w+%", "x%2Fy%3Fz%23w%2B%25"},
        {"debian-12_~", "debian-12_~"}, {"\xC3\xA9\n", "%C3%A9%0A"},  {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(queryValue(in), out) << in;
}

} // namespace
} // namespace zxp::platform::http
