// The update protocol against a real HTTPS server on loopback (certificates made by the openssl
// command for the test), through a real tinyproxy with basic authentication, and cross-checked
// with the curl command.
#include "updater/core/Protocol.h"
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/http/testing/Tinyproxy.h"
#include "platform/registry/RegistryKey.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <unistd.h>

namespace zxp::updater {
namespace {

namespace fs = std::filesystem;

// Log of the requests that reached the server. Handlers add from the server's threads while the
// test takes from its own, hence the lock.
struct Seen
{
    std::mutex lock;
    std::vector<std::string> lines; // method, path with query, version, headers of interest
    void add(const httplib::Request& req)
    {
        std::lock_guard g(lock);
        // The query is rebuilt from the decoded parameters, which the library keeps sorted by
        // name, so expected lines list them alphabetically and not in the order sent.
        std::string query;
        for (const auto& [k, v] : req.params)
            query += (query.empty() ? "?" : "&") + k + "=" + v;
        lines.push_back(req.method + " " + req.path + query + " " + req.version + " | " +
                        req.get_header_value("Content-Type") + " | " + req.get_header_value("User-Agent") + " | " +
                        std::to_string(req.body.size()));
    }
    std::vector<std::string> take()
    {
        std::lock_guard g(lock);
        // Leaves the list empty, so a take returns just the requests since the previous one.
        return std::exchange(lines, {});
    }
};

// Certificates and server are made once for the suite because they are costly and stateless, while
// settings and host are fresh for each test. The request log is shared too, so SetUp empties it.
class UpdaterProtocolTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = fs::temp_directory_path() / ("zxpupdproto-" + std::to_string(::getpid()));
        pki = std::make_unique<zxp::testing::TestPki>(dir);
        // Without the tools for certificates the server stays null; SetUp sees the same message
        // and skips each test before touching it.
        if (!pki->missing().empty())
            return;
        server = std::make_unique<zxp::testing::LoopbackServer>(pki->file("server.pem"), pki->file("server.key"));
        auto& s = server->server();
        // Makes a handler that records the request and answers with a fixed text. It keeps the
        // bare pointer, so the text must outlive the server, as string literals do.
        auto answer = [](const char* text) {
            return [text](const httplib::Request& req, httplib::Response& res) {
                seen.add(req);
                res.set_content(text, "text/plain");
            };
        };
        // One server per behaviour: /<case>/au_check.php and friends.
        s.Post("/new/au_check.php", answer("4.2.0.17"));
        s.Post("/new/au_changelog.php", answer("Fixes & more <b>bold</b>"));
        s.Post("/new/au_download.php", answer("https://127.0.0.1/pkg.zup"));
        s.Post("/none/au_check.php", answer("0"));
        // Carries both a version and the word ERROR, to show which of the two decides.
        s.Post("/err/au_check.php", answer("4.2.0.17 ERROR"));
        s.Post("/empty/au_check.php", answer(""));
        s.Post("/nohistory/au_check.php", answer("4.2"));
        s.Post("/nohistory/au_changelog.php", answer("ERROR"));
        // One byte over the accepted size. This handler and the 404 below do not record, which is
        // why their cases expect 0 requests.
        s.Post("/big/au_check.php", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMaxAnswer + 1, '4'), "text/plain");
        });
        s.Post("/missing/au_check.php", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/pkg/right", [](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            res.set_content(payload(), "application/octet-stream");
        });
        // A chunked answer has no Content-Length, so the client cannot know how much to expect
        // even though the whole payload arrives.
        s.Get("/pkg/nolength", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset == 0)
                    sink.write(payload().data(), payload().size());
                else
                    sink.done();
                return true;
            });
        });
        s.Get("/pkg/short", [](const httplib::Request&, httplib::Response& res) {
            // Announces more than it sends, then drops the connection.
            res.set_content_provider(payload().size() + 100, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0)
                                             sink.write(payload().data(), payload().size());
                                         // Returning false on the second call aborts the response
                                         // 100 bytes before the announced end.
                                         return offset == 0 ? true : false;
                                     });
        });
        s.Get("/pkg/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // A null server after this makes the assertion in SetUp fail, in contrast to missing
        // tools, which skip.
        if (!server->start())
            server.reset();
    }
    static void TearDownTestSuite()
    {
        server.reset();
        pki.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(server) << "the loopback server did not start";
        // Proxy variables from the developer's shell would send the requests elsewhere. They are
        // removed from the process, so a curl command started by a test does not inherit them
        // either.
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        settings.caFile = pki->file("ca.pem");
        settings.installed = {0x00040001, 3, 0};
        // The space, '&' and '=' would split or damage the query if the value were not encoded.
        settings.workstationId = "WS 1&x=2";
        settings.installLanguage = "2057";
        // Drops requests an earlier test left unread, which would upset the counts.
        seen.take();
    }
    // Deletes the machine's Zentrox tree, and with it what useProxy wrote. The proxy test also
    // calls this between its cases.
    void TearDown() override
    {
        platform::RegistryKey root;
        if (root.open(win::HKEY_LOCAL_MACHINE, u"Software", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)root.deleteTree(u"Zentrox");
    }
    // A download body of 307200 bytes, filled with 7, 38, 69 and so on modulo 256. As 31 is odd, a
    // run of 256 bytes holds each byte value once, including zero and line ends, so text handling
    // anywhere on the way would show.
    static const std::string& payload()
    {
        static const std::string bytes = [] {
            std::string b(300 * 1024, '\0');
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<char>(i * 31 + 7);
            return b;
        }();
        return bytes;
    }
    std::string base(const char* name) const { return server->url(std::string("/") + name + "/"); }
    // A null user or password writes no value but does not delete one already there, so
    // credentials from an earlier call must be cleared first.
    void useProxy(const zxp::testing::Tinyproxy& proxy, const char16_t* user, const char16_t* password)
    {
        platform::RegistryKey k;
        ASSERT_EQ(k.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
        k.writeString(u"HTTPSProxyAddress", u"127.0.0.1");
        k.writeDword(u"HTTPSProxyPort", static_cast<std::uint32_t>(proxy.port()));
        if (user != nullptr)
            k.writeString(u"ProxyUsername", user);
        if (password != nullptr)
            k.writeString(u"ProxyPassword", password);
    }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::TestPki> pki;
    static inline std::unique_ptr<zxp::testing::LoopbackServer> server;
    static inline Seen seen;
    UpdaterSettings settings;
    UpdaterHost host;
};

// Follows a full check: the version page offers something, so the history and download pages are
// asked as well, in that order.
TEST_F(UpdaterProtocolTest, CheckAsksTheThreePagesWithEncodedValues)
{
    settings.baseUrl = base("new");
    CheckResult r;
    ASSERT_TRUE(CheckForUpdate(settings, false, r, host));
    EXPECT_EQ(r.offered, (UpdaterVersion{0x00040002, 0, 17}));
    EXPECT_EQ(r.changeHistory, "Fixes & more <b>bold</b>");
    EXPECT_EQ(r.downloadUrl, "https://127.0.0.1/pkg.zup");
    const auto lines = seen.take();
    ASSERT_EQ(lines.size(), 3u);
    // The description depends on the machine running the test, so the expected line takes it from
    // the same function.
    const std::string os = GetOsDescription();
    // The server decodes what was encoded: the workstation id comes back whole, not split at '&'.
    EXPECT_EQ(lines[0], "POST /new/au_check.php?cid=&civ=4.1.3.0&langid=2057&max=&os=" + os +
                            "&platform=linux64&sn=0&wkstid=WS 1&x=2 HTTP/1.0 | application/x-www-form-urlencoded | "
                            "Zentrox+ Update Client | 0");
    EXPECT_NE(lines[1].find("/new/au_changelog.php?civ=4.1.3.0&langid=2057&os="), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("&ver=4.2.0.17"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("/new/au_download.php?"), std::string::npos) << lines[2];
}

TEST_F(UpdaterProtocolTest, CheckAnswersAndFailures)
{
    struct Case
    {
        const char* name;
        bool ok;
        bool offered;
        // Requests that were recorded, which proves where the check stopped.
        std::size_t requests;
    };
    const Case cases[] = {
        {"none", true, false, 1},                                    // "0": no update, nothing more asked
        {"err", false, false, 1},                                    // ERROR wins over a version
        {"empty", false, false, 1},                                  // nothing is an error
        {"big", false, false, 0},                                    // over the cap
        {"missing", false, false, 0}, {"nohistory", false, true, 2}, // the history failed: no download address asked
    };
    for (const Case& c : cases) {
        settings.baseUrl = base(c.name);
        // A new result for each case, so that an offer from the case before cannot pass for this
        // one's.
        CheckResult r;
        EXPECT_EQ(CheckForUpdate(settings, false, r, host), c.ok) << c.name;
        // In "nohistory" the check fails and the offer is still filled in, so a caller must go by
        // the return value and not by offered alone.
        EXPECT_EQ(r.offered.present(), c.offered) << c.name;
        EXPECT_TRUE(r.downloadUrl.empty()) << c.name;
        EXPECT_EQ(seen.take().size(), c.requests) << c.name;
    }
}

TEST_F(UpdaterProtocolTest, ServerErrorsAreShownOnlyWhenAsked)
{
    std::vector<std::string> shown;
    // Collects what the user would see in message boxes.
    host.message = [&](const std::string& text, MessageIcon) { shown.push_back(text); };
    std::string answer;
    EXPECT_EQ(ReadRepositoryString(settings, base("err") + "au_check.php", answer, true, 182, host), UPD_E_SERVER);
    EXPECT_EQ(ReadRepositoryString(settings, base("missing") + "au_check.php", answer, true, 182, host),
              UPD_E_CONNECTION);
    // The same failing request with messages off returns the same status and adds no text, so the
    // count below stays at two.
    EXPECT_EQ(ReadRepositoryString(settings, base("err") + "au_check.php", answer, false, 182, host), UPD_E_SERVER);
    ASSERT_EQ(shown.size(), 2u);
    // The first text joins strings 138, 166 and 182 and quotes the server's answer; 182 is the
    // number passed in the call. A status other than success uses string 140 instead.
    EXPECT_EQ(shown[0], "There was an error checking for an update.\n\nThe update server returned an error when "
                        "checking for updates:\n\n\"4.2.0.17 ERROR\"");
    EXPECT_EQ(shown[1], "There was an error contacting the update server.\n\nHTTP response status code 404 (Not "
                        "Found).");
}

TEST_F(UpdaterProtocolTest, VerifiesTheServerAndHonoursSchemeAndPort)
{
    std::string answer;
    // The certificate names 127.0.0.1 only: "localhost" is another host name.
    const std::string other = "https://localhost:" + std::to_string(server->port()) + "/none/au_check.php";
    EXPECT_EQ(ReadRepositoryString(settings, other, answer, false, 182, host), UPD_E_CONNECTION);
    // Without the test CA the server is unknown.
    UpdaterSettings systemStore = settings;
    // With no PEM file the system's store decides, and it does not hold the test's own CA.
    systemStore.caFile.clear();
    EXPECT_EQ(ReadRepositoryString(systemStore, base("none") + "au_check.php", answer, false, 182, host),
              UPD_E_CONNECTION);
    // A plain http URL on this port goes to this port (and fails the TLS server), not to port 80.
    zxp::testing::LoopbackServer plain;
    plain.server().Post("/p/au_check.php",
                        [](const httplib::Request&, httplib::Response& res) { res.set_content("0", "text/plain"); });
    ASSERT_TRUE(plain.start());
    // Success here shows that the scheme selected plain HTTP and that the port came from the URL.
    EXPECT_EQ(ReadRepositoryString(settings, plain.url("/p/au_check.php"), answer, false, 182, host), 0u);
    EXPECT_EQ(answer, "0");
}

// A download counts only if the server announced its length and exactly that much arrived; the
// other cases must leave no file behind.
TEST_F(UpdaterProtocolTest, DownloadNeedsTheAnnouncedLength)
{
    const fs::path file = dir / "UpdaterDownload.zup";
    struct Case
    {
        const char* path;
        std::uint32_t status;
    };
    // The good download comes first on purpose of order: its file still exists when the failing
    // cases start, so they also show that an older file does not survive a failure.
    const Case cases[] = {
        {"/pkg/right", 0},
        {"/pkg/nolength", UPD_E_CONNECTION},
        {"/pkg/short", UPD_E_CONNECTION},
        {"/pkg/gone", UPD_E_CONNECTION},
    };
    for (const Case& c : cases) {
        DownloadControl control;
        std::vector<DownloadProgress> notes;
        const std::uint32_t status = DownloadFile(
            settings, server->url(c.path), file, [&](const DownloadProgress& p) { notes.push_back(p); }, control, false,
            host);
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(fs::exists(file), c.status == 0) << c.path;
        if (c.status == 0) {
            std::ifstream in(file, std::ios::binary);
            const std::string got = zxp::testing::readRest(in);
            // Compared inside EXPECT_TRUE, so a mismatch does not print 300 KiB of binary data.
            EXPECT_TRUE(got == payload());
            // Stops the test here if no progress was reported, because back() on an empty vector
            // is undefined.
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(notes.back().received, payload().size());
            EXPECT_EQ(notes.back().total, payload().size());
            EXPECT_EQ(notes.back().percent, 100);
        }
    }
    // A link planted at the download path is not followed.
    fs::remove(file);
    const fs::path target = dir / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, file);
    DownloadControl control;
    // The download succeeds by putting a regular file in the link's place; the link's target must
    // keep its content.
    EXPECT_EQ(DownloadFile(settings, server->url("/pkg/right"), file, {}, control, false, host), 0u);
    EXPECT_FALSE(fs::is_symlink(file));
    std::ifstream in(target);
    EXPECT_EQ(zxp::testing::readRest(in), "keep");
}

TEST_F(UpdaterProtocolTest, CancelEndsTheDownloadAndDeletesTheFile)
{
    const fs::path file = dir / "cancelled.zup";
    DownloadControl control;
    // Set before the download starts, so a fast loopback transfer cannot finish before the cancel
    // arrives. It also shows that a paused download still reacts to cancel.
    control.pause = 1; // held until cancelled
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        control.cancel = 1;
    });
    const std::uint32_t status = DownloadFile(settings, server->url("/pkg/right"), file, {}, control, false, host);
    // Joined before the checks, as a thread still joinable when destroyed would end the process.
    canceller.join();
    // A cancel is reported with the same code as an ERROR answer from the server, so the status
    // alone does not tell them apart.
    EXPECT_EQ(status, UPD_E_SERVER);
    EXPECT_FALSE(fs::exists(file));
}

// Runs a check through a proxy that demands a login, with right, wrong and absent credentials.
TEST_F(UpdaterProtocolTest, ThroughAnAuthenticatingProxy)
{
    if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    zxp::testing::Tinyproxy proxy(dir, server->port());
    ASSERT_TRUE(proxy.listening());
    settings.baseUrl = base("none");
    struct Case
    {
        const char16_t* user;
        const char16_t* password;
        bool ok;
    };
    const Case cases[] = {
        {u"zxpuser", u"s3cret", true},
        {u"zxpuser", u"wrong", false},
        {nullptr, nullptr, false}, // none configured: no second send
    };
    for (const Case& c : cases) {
        useProxy(proxy, c.user, c.password);
        std::vector<std::string> log;
        host.log.enable(true);
        // The log is captured because the second send with credentials is visible to the test only
        // there.
        host.log.setWriter([&](const std::string& line) { log.push_back(line); });
        CheckResult r;
        EXPECT_EQ(CheckForUpdate(settings, false, r, host), c.ok);
        const bool resent =
            std::find(log.begin(), log.end(), "INFO - Proxy asked for credentials, sending them once") != log.end();
        // Wrong credentials are sent as well and then refused; with none configured there is
        // nothing to send, so the line must be absent.
        EXPECT_EQ(resent, c.user != nullptr);
        for (const std::string& line : log)
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // Called by hand so that the next case starts without stored credentials; the last one
        // writes none and would otherwise find the previous user's.
        TearDown();
    }
}

// Uses curl as an independent yardstick for the form of the request.
TEST_F(UpdaterProtocolTest, CurlSendsTheSameRequest)
{
    if (std::system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    settings.baseUrl = base("none");
    CheckResult r;
    ASSERT_TRUE(CheckForUpdate(settings, false, r, host));
    // The "none" server answers "0", so the check makes a single request. If none was recorded,
    // at() throws and the test fails.
    const std::string ours = seen.take().at(0);
    // Here -0 selects HTTP/1.0, and the empty -d body makes curl send the form content type with a
    // length of 0.
    const std::string command = "curl -s --max-time 20 --cacert " + pki->file("ca.pem") +
                                " -0 -X POST -d '' -A 'Zentrox+ Update Client' -H 'Pragma: no-cache' '" +
                                server->url("/none/au_check.php") + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string theirs = seen.take().at(0);
    // Cuts off method, path and query, since curl's URL carries no parameters. What remains to
    // compare is the HTTP version, content type, user agent and body size.
    auto tail = [](const std::string& line) { return line.substr(line.find(" HTTP/")); };
    EXPECT_EQ(tail(ours), tail(theirs));
}

} // namespace
} // namespace zxp::updater
