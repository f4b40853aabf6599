// The HTTP layer against a real HTTPS server on loopback (cpp-httplib, with a CA and server
// certificate made for the test by the openssl command) and through a real tinyproxy.
#include "platform/http/Http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::platform::http {
namespace {

namespace fs = std::filesystem;

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class HttpLayer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!run("command -v openssl")) {
            skipWhy = "the openssl command is not installed";
            return;
        }
        dir = fs::temp_directory_path() / ("zxphttp-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string d = dir.string();
        std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        const bool made = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                              "/ca.pem -subj /CN=ZxpTestCA -days 2") &&
                          run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                              "/server.csr -subj /CN=127.0.0.1") &&
                          run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                              "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext");
        if (!made) {
            skipWhy = "the test certificates could not be made";
            return;
        }
        // Revocation lists from the CA's index: one before the server's certificate is revoked, one
        // after, and one whose next update lies in the past.
        std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << d << "/index.txt\ncrlnumber=" << d
                                      << "/crlnumber\ndefault_md=sha256\ndefault_crl_days=1\n";
        std::ofstream(dir / "index.txt").close();
        std::ofstream(dir / "crlnumber") << "01\n";
        const std::string ca =
            "openssl ca -batch -config " + d + "/ca.cnf -keyfile " + d + "/ca.key -cert " + d + "/ca.pem ";
        crlsMade = run(ca + "-gencrl -out " + d + "/good.crl") &&
                   run(ca + "-gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200102000000Z -out " + d +
                       "/expired.crl") &&
                   run(ca + "-revoke " + d + "/server.pem") && run(ca + "-gencrl -out " + d + "/revoked.crl");
        server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
        server->Post("/srv/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.version + "|" + req.get_header_value("Content-Type") + "|" +
                                req.get_header_value("User-Agent") + "|" + req.get_header_value("Pragma") + "|" +
                                req.body,
                            "text/plain");
        });
        server->Get("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
        server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'b'), "text/plain");
        });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([] { server->listen_after_bind(); });
        for (int i = 0; i < 200 && !server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    static void TearDownTestSuite()
    {
        if (server) {
            server->stop();
            thread.join();
            server.reset();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!skipWhy.empty())
            GTEST_SKIP() << skipWhy;
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("http_proxy");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
    }
    static std::string url(const std::string& path, const char* host = "127.0.0.1")
    {
        return "https://" + std::string(host) + ":" + std::to_string(port) + path;
    }
    static Options verified()
    {
        Options o;
        o.caFile = (dir / "ca.pem").string();
        o.connectTimeoutSeconds = 10;
        o.totalTimeoutSeconds = 20;
        return o;
    }

    static inline fs::path dir;
    static inline std::string skipWhy;
    static inline bool crlsMade = false;
    static inline std::unique_ptr<httplib::SSLServer> server;
    static inline std::thread thread;
    static inline int port = 0;
};

TEST_F(HttpLayer, PostsAFormAsTheEnterpriseRequestsDo)
{
    Options o = verified();
    o.method = Method::Post;
    o.body = "CompanyKey=a%2Bb&X=1/2=";
    o.contentType = "application/x-www-form-urlencoded";
    o.userAgent = "Zentrox+ User Client";
    o.headers = {"Pragma: no-cache"};
    o.http10 = true;
    Response r;
    ASSERT_EQ(perform(url("/srv/echo"), o, r), kOk);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "HTTP/1.0|application/x-www-form-urlencoded|Zentrox+ User Client|no-cache|"
                      "CompanyKey=a%2Bb&X=1/2=");
}

TEST_F(HttpLayer, StatusesAndFailures)
{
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
    o.maxAnswer = 99999;
    Response r;
    EXPECT_EQ(perform(url("/big"), o, r), kAnswerTooLarge);
    o.maxAnswer = 100000;
    ASSERT_EQ(perform(url("/big"), o, r), kOk);
    EXPECT_EQ(r.body.size(), 100000u);

    struct Counting : Sink
    {
        std::size_t bytes = 0, stopAfter = SIZE_MAX;
        std::uint64_t lastTotal = 0;
        bool data(std::span<const std::uint8_t> b) override
        {
            bytes += b.size();
            return bytes < stopAfter;
        }
        bool progress(std::uint64_t, std::uint64_t total) override
        {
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
    stopping.stopAfter = 1;
    EXPECT_EQ(perform(url("/big"), o, r, &stopping), kCancelled);
}

TEST_F(HttpLayer, ChecksRevocationAgainstACrlFile)
{
    if (!crlsMade)
        GTEST_SKIP() << "openssl ca could not make the revocation lists";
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
    for (const auto& c : cases) {
        Options o = verified();
        o.crlFile = (dir / c.crl).string();
        o.ignoreRevocation = c.ignore;
        Response r;
        EXPECT_EQ(perform(url("/fail"), o, r), c.result) << c.crl << (c.ignore ? " ignored" : "");
    }
}

// A real tinyproxy in the foreground with basic authentication, allowed to tunnel to the server.
class Tinyproxy
{
public:
    explicit Tinyproxy(const fs::path& dir, int serverPort)
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
        const fs::path conf = dir / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 20\nAllow 127.0.0.1\n"
                            << "BasicAuth zxpuser s3cret\nConnectPort " << serverPort
                            << "\nUser nobody\nGroup nogroup\n"
                            << "LogLevel Critical\n";
        pid = ::fork();
        if (pid == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !listening(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Tinyproxy()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool listening() const
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

private:
    pid_t pid = -1;
    int port = 0;
};

TEST_F(HttpLayer, TunnelsThroughAnAuthenticatingProxy)
{
    if (!run("command -v tinyproxy"))
        GTEST_SKIP() << "tinyproxy is not installed";
    Tinyproxy proxy(dir, port);
    if (!proxy.listening())
        GTEST_SKIP() << "tinyproxy did not start";

    Options o = verified();
    o.proxy = proxy.address();
    Response r;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    EXPECT_EQ(r.status, 407) << "no credentials";

    const SecureBuffer wrong("nope", 4);
    o.proxyUser = "zxpuser";
    o.proxyPassword = &wrong;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    EXPECT_EQ(r.status, 407) << "wrong credentials";

    const SecureBuffer right("s3cret", 6);
    o.proxyPassword = &right;
    ASSERT_EQ(perform(url("/fail"), o, r), kOk);
    EXPECT_EQ(r.status, 500) << "through the tunnel to the server";

    // The system's settings: the environment names the proxy.
    Options system = verified();
    ::setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ASSERT_EQ(perform(url("/fail"), system, r), kOk);
    EXPECT_EQ(r.status, 407) << "the environment's proxy was used";
    ::unsetenv("https_proxy");
}

} // namespace
} // namespace zxp::platform::http
