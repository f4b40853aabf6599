// The request transport against an HTTPS server on loopback with a throw-away CA named through
// ServerCAFile, through a real tinyproxy, and with revocation lists made by the openssl command.
#include "enterprise/client/protocol/EsTransport.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsRequests.h"
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/http/testing/Tinyproxy.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;
using zxp::testing::LoopbackServer;
using zxp::testing::TestPki;

// A form decoder as the server's: pairs split at "&", each at its first "=", "+" read as a space
// and percent escapes decoded.
std::map<std::string, std::string> decodeForm(const std::string& body)
{
    // Runs on a name or value that is already cut out, so an escaped separator cannot split a
    // pair: "a%26b" becomes "a&b" here, after the search for "&" is over. A "%" with fewer than
    // two characters behind it stays as it is.
    auto decode = [](std::string_view v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '+') {
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size()) {
                out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> form;
    std::size_t start = 0;
    // With "<=" an empty body or a trailing "&" gives one more pass over an empty pair, which has
    // no "=" and is dropped. At the last pair the end is clamped to the body's size, so start
    // becomes size + 1 and the loop stops.
    while (start <= body.size()) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view pair(body.data() + start, end - start);
        const std::size_t eq = pair.find('=');
        // The first "=" ends the name, so later ones belong to the value, as in the padding of
        // "Data=t7e%2BVS/A==". When a name comes twice, the last value wins.
        if (eq != std::string_view::npos)
            form[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return form;
}

// One request as the server received it: the raw body, for checks of the exact escaping, beside
// three decoded fields, for checks of the meaning. A field the form lacks is an empty string.
struct Seen
{
    std::string path, body, companyKey, updateId, data;
};

// The answer both loopback servers give and the record of what reached them. The handlers run on
// the servers' threads, so the mutex covers the answer and the additions to the record; the tests
// read and clear the record between requests.
class Script
{
public:
    // The answer is not used up: it holds for every later request on every server the script
    // serves, until the next call.
    void answer(int status, std::string body)
    {
        std::lock_guard g(m);
        m_status = status;
        m_body = std::move(body);
    }
    // The handlers keep a pointer to this object, so it must outlive the server. Each caller
    // registers them before it starts the server.
    void serve(httplib::Server& server)
    {
        // The pattern accepts anything before the CLIENT_ name, so a request under a sub-directory
        // such as "/srv/" lands here too and its path can be compared afterwards.
        server.Post(R"(/.*CLIENT_\w+\.php)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(m);
            auto form = decodeForm(req.body);
            seen.push_back({req.path, req.body, form["CompanyKey"], form["UpdateID"], form["Data"]});
            res.status = m_status;
            res.set_content(m_body, "text/plain");
        });
        // The connectivity probe's GET for "/".
        server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(m);
            seen.push_back({req.path, {}, {}, {}, {}});
            res.status = m_status;
            // The Location gives a client that follows redirects somewhere to go. No handler
            // serves that path, so only a client that stops at the 302 reports 302.
            if (m_status == 302)
                res.set_header("Location", "/elsewhere");
            res.set_content(m_body, "text/plain");
        });
    }
    std::vector<Seen> seen;

private:
    std::mutex m;
    int m_status = 200;
    std::string m_body;
};

// An empty value deletes the entry, so the code under test sees a setting that is absent and not
// one that is empty. A failed assertion here ends only this helper; the calling test goes on.
void setMachineValue(std::u16string_view name, const std::string& value)
{
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    if (value.empty())
        key.deleteValue(name);
    else
        key.writeString(name, platform::toUtf16Lossy(value));
}

// The certificates, the two servers and their script are made once for the suite, while server
// settings and log are new for each test. What the tests share, the script and the machine's
// registry values, SetUp puts back to a known state.
class EsTransport : public ::testing::Test
{
protected:
    // Failures are not reported from here but left for SetUp to see: missing tools remain in
    // pki->missing() and skip each test, while a server that did not start leaves https null and
    // fails each test.
    static void SetUpTestSuite()
    {
        // The process id keeps two runs at the same time out of each other's folder.
        dir = fs::temp_directory_path() / ("zxpestransport-" + std::to_string(::getpid()));
        pki = std::make_unique<TestPki>(dir);
        if (!pki->missing().empty())
            return;
        https = std::make_unique<LoopbackServer>(pki->file("server.pem"), pki->file("server.key"));
        script.serve(https->server());
        plain = std::make_unique<LoopbackServer>();
        script.serve(plain->server());
        // Dropping only the HTTPS server is enough to mark either failure, since SetUp asserts on
        // that pointer alone.
        if (!https->start() || !plain->start())
            https.reset();
    }
    static void TearDownTestSuite()
    {
        https.reset();
        plain.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(https) << "the loopback servers did not start";
        // A proxy set in the environment of whoever runs the tests could draw requests away from
        // the loopback servers.
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        // Registry values outlast a test, so the trusted CA is set and the revocation list removed
        // each time. ServerRevocationCheck is not reset here; a test that turns it on has to write
        // 0 again before it ends.
        setMachineValue(u"ServerCAFile", pki->file("ca.pem"));
        setMachineValue(u"ServerCRLFile", {});
        // ZENTROX_MACHINE_DIR must be set, since a path cannot be built from a null pointer. The
        // test's name gives each test its own file, so a search of the log does not meet another
        // test's lines.
        logPath = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) /
                  (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
        ASSERT_TRUE(log.Open(logPath));
        setProcessLog(&log);
        // The script is shared by the suite; without this the request counts would include those
        // of earlier tests.
        script.seen.clear();
        script.answer(200, "<updates/>");
        // The test certificate is accepted for this address but not for "localhost", which
        // VerifiesTheServer uses as the wrong name.
        server.server = u"127.0.0.1";
        server.port = static_cast<std::uint32_t>(https->port());
        server.secure = true;
    }
    // The log is a member of the fixture and dies with it, so the process-wide pointer is cleared
    // first.
    void TearDown() override { setProcessLog(nullptr); }
    std::string logged() const
    {
        std::ifstream in(logPath, std::ios::binary);
        return zxp::testing::readRest(in);
    }
    // The plain workstation request most tests send, with no credential prompt. By default it goes
    // out with untouched proxy settings and drops the answer.
    std::uint32_t send(std::string* answer = nullptr, const ClientProxySettings& proxy = {})
    {
        return SendRequestWithRetry(server, proxy, kEndpointWorkstationUpdates, WorkstationUpdatesBody("key", nullptr),
                                    answer);
    }

    static inline fs::path dir;
    static inline std::unique_ptr<TestPki> pki;
    static inline std::unique_ptr<LoopbackServer> https, plain;
    // Static because the handlers of the suite's servers point to it for as long as those servers
    // run.
    static inline Script script;
    ServerSettings server;
    CDeployLog log;
    fs::path logPath;
};

TEST_F(EsTransport, ResultsOfTheServersAnswers)
{
    // A 200 gives the number behind "EC:" or 0 for other text, and an empty 200 has a result of
    // its own. Another status is itself the result, logged in hexadecimal: 500 appears as 1F4.
    const struct
    {
        const char* subDirectory;
        int status;
        std::string body;
        std::uint32_t result;
        const char* answer; // nullptr: none handed over
        const char* path;
        const char* logLine;
    } cases[] = {
        {"/srv/", 200, "<updates/>", 0, "<updates/>", "/srv/CLIENT_GetWksUpdates.php", nullptr},
        {"", 200, "EC:42", 42, "EC:42", "/CLIENT_GetWksUpdates.php", nullptr},
        {"", 200, "EC:0", 0, "EC:0", "/CLIENT_GetWksUpdates.php", nullptr},
        {"", 200, "", kEsEmptyAnswer, nullptr, "/CLIENT_GetWksUpdates.php", "Read returned zero bytes"},
        {"", 500, "", 500, nullptr, "/CLIENT_GetWksUpdates.php",
         "QueryInfoStatusCode returned 1F4 [Internal Server Error]"},
    };
    for (const auto& c : cases) {
        script.seen.clear();
        script.answer(c.status, c.body);
        server.subDirectory = platform::toUtf16Lossy(c.subDirectory);
        // A start value that no answer contains tells "none handed over" from "an empty answer
        // handed over": the empty 200 and the 500 must leave it as it is.
        std::string answer = "untouched";
        EXPECT_EQ(send(&answer), c.result) << c.body;
        EXPECT_EQ(answer, c.answer != nullptr ? c.answer : "untouched") << c.body;
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].path, c.path);
        if (c.logLine != nullptr) {
            EXPECT_NE(logged().find(c.logLine), std::string::npos) << c.logLine;
        }
    }
}

TEST_F(EsTransport, VerifiesTheServer)
{
    // Each half breaks one thing only. The CA is taken away and put back before the name is
    // changed, so the second result can come only from the name.
    setMachineValue(u"ServerCAFile", {});
    EXPECT_EQ(send(), 12045u) << "a CA the system does not know";
    setMachineValue(u"ServerCAFile", pki->file("ca.pem"));
    server.server = u"localhost";
    EXPECT_EQ(send(), 12038u) << "a certificate for another name";
    EXPECT_NE(logged().find("CInternetException"), std::string::npos);
    // The connection is refused before the form is sent, so the company key in the body does not
    // reach a server that failed the check.
    EXPECT_TRUE(script.seen.empty());
}

TEST_F(EsTransport, PlainHttpWorksAndWarns)
{
    // The plain server listens on a port of its own, so both settings change together. The request
    // succeeds, and the warning in the log is the only sign that it was not encrypted.
    server.secure = false;
    server.port = static_cast<std::uint32_t>(plain->port());
    EXPECT_EQ(send(), 0u);
    EXPECT_NE(logged().find("without encryption"), std::string::npos);
}

TEST_F(EsTransport, FormValuesReachTheServerUnchanged)
{
    // The key holds the characters that mean something in a form or an escape, and one two-byte
    // UTF-8 letter. If one went out unescaped, decodeForm would cut or alter the key: a bare "+"
    // would come back as a space.
    const std::string key = "a&b=c+d%e#f g\xC3\xA9";
    ASSERT_EQ(SendRequest(server, {}, kEndpointSendStatus,
                          StatusBody(key, 7, nullptr, 3, "ABC", "t7e+VS/A==", 1765700000), nullptr, false),
              0u);
    ASSERT_EQ(script.seen.size(), 1u);
    const Seen& s = script.seen[0];
    EXPECT_EQ(s.companyKey, key);
    EXPECT_EQ(s.data, "t7e+VS/A==");
    // An update id goes out padded with spaces to 36 characters, here 3 + 33. The decoder turns
    // the escaped spaces back, so they show in the comparison.
    EXPECT_EQ(s.updateId, "ABC" + std::string(33, ' '));
    // Base64 goes out as it always did: "+" as "%2B", "/" and "=" literal.
    EXPECT_NE(s.body.find("&Data=t7e%2BVS/A=="), std::string::npos) << s.body;
    // With a null GUID the numeric workstation id is sent, here 3.
    EXPECT_NE(s.body.find("&UserID=7&WorkstationID=3&"), std::string::npos) << s.body;
}

TEST_F(EsTransport, ProxyCredentialsOnlyWhenAsked)
{
    if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    zxp::testing::Tinyproxy tinyproxy(dir, https->port());
    if (!tinyproxy.listening())
        GTEST_SKIP() << "tinyproxy did not start";
    // A null password leaves the user name out as well, so the proxy settings then hold no account
    // at all.
    auto settings = [&](const char* password) {
        ClientProxySettings p;
        p.flags = ClientProxySettings::kProxyInUse;
        p.address = u"127.0.0.1";
        p.port = static_cast<std::uint32_t>(tinyproxy.port());
        if (password != nullptr) {
            p.user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
            p.password = SecureBuffer(password, std::strlen(password));
        }
        return p;
    };
    // Counts over the whole log of this test, so the expected numbers add up from send to send: 1,
    // still 1, then 2.
    auto resends = [&] {
        const std::string text = logged();
        std::size_t n = 0;
        for (std::size_t at = text.find("Re-try request"); at != std::string::npos;
             at = text.find("Re-try request", at + 1))
            ++n;
        return n;
    };
    // Even the right password costs one resend, because the first send goes without credentials
    // and is answered with 407. That the proxy asked is what makes the client offer them.
    EXPECT_EQ(send(nullptr, settings(zxp::testing::Tinyproxy::kPassword)), 0u);
    EXPECT_EQ(resends(), 1u);
    EXPECT_EQ(send(nullptr, settings(nullptr)), 407u);
    EXPECT_EQ(resends(), 1u) << "no credentials, no resend";
    EXPECT_EQ(send(nullptr, settings("wrong")), 407u);
    EXPECT_EQ(resends(), 2u) << "exactly one resend";
    EXPECT_EQ(logged().find(zxp::testing::Tinyproxy::kPassword), std::string::npos);

    ClientProxySettings system;
    // The configured address stays empty here. A direct connection would give 0, so the 407 shows
    // that the request went through the proxy named in https_proxy.
    system.flags = ClientProxySettings::kUseSystem;
    ::setenv("https_proxy", ("http://" + tinyproxy.address()).c_str(), 1);
    EXPECT_EQ(send(nullptr, system), 407u) << "the environment's proxy";
    ::unsetenv("https_proxy");
}

TEST_F(EsTransport, ARefusedRequestAsksTheUserWhileTheProxyRefuses)
{
    zxp::testing::Tinyproxy tinyproxy(dir, https->port());
    ASSERT_TRUE(tinyproxy.listening()) << "tinyproxy comes with the project's dependencies";
    using S = ClientProxySettings;
    auto settings = [&](const char* password, std::uint32_t extra) {
        S p;
        p.flags = S::kProxyInUse | extra;
        p.address = u"127.0.0.1";
        p.port = static_cast<std::uint32_t>(tinyproxy.port());
        if (password != nullptr) {
            p.user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
            p.password = SecureBuffer(password, std::strlen(password));
        }
        return p;
    };
    // The user's answers in turn; none left is Cancel.
    std::vector<const char*> answers;
    int asked = 0;
    // Returning false means Cancel. The counter goes up before that is decided, so a cancelled
    // question counts too: one answer followed by Cancel makes 2.
    const ProxyCredentialPrompt prompt = [&](std::u16string& user, SecureBuffer& secret) {
        ++asked;
        if (answers.empty())
            return false;
        user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
        secret = SecureBuffer(answers.front(), std::strlen(answers.front()));
        answers.erase(answers.begin());
        return true;
    };
    // With nothing stored the question comes straight after the first 407; with a stored account
    // it comes only after the resend with that account has failed too. A refused answer leads to
    // the next question, until one is right or the user cancels. kNoGui leaves the 407 standing
    // with no question asked.
    const struct
    {
        const char* what;
        const char* stored;
        std::uint32_t extra;
        std::vector<const char*> answers;
        std::uint32_t result;
        int asked;
    } cases[] = {
        {"nothing stored: asked at once", nullptr, 0, {zxp::testing::Tinyproxy::kPassword}, 0, 1},
        {"stored and refused: asked after the resend", "wrong", 0, {zxp::testing::Tinyproxy::kPassword}, 0, 1},
        {"asked again while refused", nullptr, 0, {"wrong", "still wrong", zxp::testing::Tinyproxy::kPassword}, 0, 3},
        {"cancelled", "wrong", 0, {"wrong"}, kHttpProxyAuthRequired, 2},
        {"never asked when the machine says so",
         nullptr,
         S::kNoGui,
         {zxp::testing::Tinyproxy::kPassword},
         kHttpProxyAuthRequired,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the prompt takes each answer off the front of the list.
        answers = c.answers;
        asked = 0;
        script.seen.clear();
        EXPECT_EQ(SendRequestWithRetry(server, settings(c.stored, c.extra), kEndpointWorkstationUpdates,
                                       WorkstationUpdatesBody("key", nullptr), nullptr, prompt),
                  c.result);
        EXPECT_EQ(asked, c.asked);
        // The proxy turns refused attempts away itself, so the server behind it sees one request
        // however many passwords were tried: three answers still make one.
        EXPECT_EQ(script.seen.size(), c.result == 0 ? 1u : 0u) << "the server hears the request once it got through";
    }
    const std::string text = logged();
    // These look at the log of all the cases together: the question and the final failure must
    // each appear at least once, and the right password nowhere.
    EXPECT_NE(text.find("Popping InternetErrorDlg"), std::string::npos);
    EXPECT_NE(text.find("Proxy Authentication failed"), std::string::npos);
    EXPECT_EQ(text.find(zxp::testing::Tinyproxy::kPassword), std::string::npos);
}

TEST_F(EsTransport, RevocationIsSoftOnlyWhenTheStatusIsUnknown)
{
    ASSERT_TRUE(pki->crls()) << "openssl ca could not make the revocation lists";
    // The revoked case comes first because the log is cumulative: the check that no retry line
    // exists would fail once the expired list below has caused one.
    setMachineValue(u"ServerCRLFile", pki->file("revoked.crl"));
    EXPECT_EQ(send(), 12170u);
    EXPECT_EQ(logged().find("Re-try SECURITY_FLAG_IGNORE_REVOCATION"), std::string::npos);
    EXPECT_TRUE(script.seen.empty());

    // An expired list says nothing usable about the certificate, so the status is unknown and the
    // request is sent again without the check. The server sees one request, since the first
    // attempt ended before the form was sent.
    setMachineValue(u"ServerCRLFile", pki->file("expired.crl"));
    EXPECT_EQ(send(), 0u);
    EXPECT_NE(logged().find("Re-try SECURITY_FLAG_IGNORE_REVOCATION"), std::string::npos);
    EXPECT_EQ(script.seen.size(), 1u);

    setMachineValue(u"ServerCRLFile", {});
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    // Requiring the check takes the soft path away: with no list and no stapled answer the status
    // is unknown again, but now the request fails and the count of received requests stays at 1.
    key.writeDword(u"ServerRevocationCheck", 1);
    EXPECT_EQ(send(), 12057u) << "a required check with nothing to check against";
    // SetUp does not touch this value, so a 1 left here would make later tests fail that have no
    // revocation source.
    key.writeDword(u"ServerRevocationCheck", 0);
    EXPECT_EQ(script.seen.size(), 1u);
}

// A server that staples OCSP answers: revoked is final, a forged one is resent once unchecked, and
// a good one is a source that a required check accepts.
TEST_F(EsTransport, StapledAnswersAreASource)
{
    ASSERT_TRUE(pki->ocsp()) << "openssl ocsp could not make the stapled answers";
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    // Only the forged answer depends on the requirement: it counts as no answer, so the request is
    // resent unchecked when the check is optional and fails when it is required. SetUp removed the
    // revocation list, so in the last case the stapled answer is the only source there is.
    const struct
    {
        const char* staple;
        std::uint32_t required;
        std::uint32_t result;
        std::size_t received;
        bool retried;
    } cases[] = {
        {"revoked.ocsp", 0, 12170, 0, false}, {"revoked.ocsp", 1, 12170, 0, false}, {"forged.ocsp", 0, 0, 1, true},
        {"forged.ocsp", 1, 12057, 0, false},  {"good.ocsp", 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        // A new server for each case, because the answer to staple is given before the start. Its
        // port differs too, so the settings are pointed at it below.
        LoopbackServer stapling(pki->file("server.pem"), pki->file("server.key"));
        ASSERT_TRUE(stapling.staple(pki->file(c.staple)));
        script.serve(stapling.server());
        ASSERT_TRUE(stapling.start());
        server.port = static_cast<std::uint32_t>(stapling.port());
        key.writeDword(u"ServerRevocationCheck", c.required);
        script.seen.clear();
        // A log of its own for each case, such as one ending in "forged.ocsp0". In a shared log
        // the retry line of the forged case would also be found in the cases after it.
        ASSERT_TRUE(log.Open(logPath.string() + c.staple + std::to_string(c.required)));
        const std::string label = std::string(c.staple) + (c.required ? " required" : "");
        EXPECT_EQ(send(), c.result) << label;
        EXPECT_EQ(script.seen.size(), c.received) << label;
        std::ifstream in(logPath.string() + c.staple + std::to_string(c.required));
        const std::string text = zxp::testing::readRest(in);
        EXPECT_EQ(text.find("Re-try SECURITY_FLAG_IGNORE_REVOCATION") != std::string::npos, c.retried) << label;
    }
    key.writeDword(u"ServerRevocationCheck", 0);
}

TEST(EsProxySettings, MachineThenUser)
{
    platform::RegistryKey machine, user;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
    // The same object is loaded again at each step, so the exact comparisons also show that a new
    // load replaces what the previous one left.
    ClientProxySettings s;
    machine.writeString(u"HTTPSProxyAddress", u"proxy");
    LoadClientProxySettings(s);
    EXPECT_EQ(s.flags, 0u) << "no port, no proxy";
    // The port completes the proxy: from here on kProxyInUse is set, and the account is read along
    // with the address.
    machine.writeDword(u"HTTPSProxyPort", 3128);
    machine.writeString(u"ProxyUsername", u"m");
    machine.writeString(u"ProxyPassword", u"pw");
    LoadClientProxySettings(s);
    EXPECT_EQ(s.flags, ClientProxySettings::kProxyInUse);
    EXPECT_EQ(s.port, 3128u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.password.data()), s.password.size()), "pw");

    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
    // The user's values are already there for the first load below, which must ignore them. Only
    // the machine's UserCanChangeSettings lets them in.
    user.writeString(u"HTTPSProxyAddress", u"userproxy");
    user.writeDword(u"HTTPSProxyPort", 8080);
    user.writeDword(u"UseSystemSettings", 1);
    LoadClientProxySettings(s);
    EXPECT_EQ(s.address, u"proxy") << "users may not change them yet";
    machine.writeDword(u"UserCanChangeSettings", 1);
    LoadClientProxySettings(s);
    EXPECT_EQ(s.address, u"userproxy");
    EXPECT_EQ(s.port, 8080u);
    // Values are merged one by one: the user wrote an address and a port but no account, so the
    // machine's user name stays next to the user's address.
    EXPECT_EQ(s.user, u"m");
    // kUserPort tells that the port came from the user. kProxyInUse and kUseSystem can be set
    // together; which of them decides is left to the sending code.
    EXPECT_EQ(s.flags, ClientProxySettings::kProxyInUse | ClientProxySettings::kUserCanChange |
                           ClientProxySettings::kUseSystem | ClientProxySettings::kUserPort);
}

// A per-user value that is there replaces the machine's even when it is empty: that is how a user
// who may change the settings does without the machine's proxy or its account.
TEST(EsProxySettings, AnEmptyUserValueReplacesTheMachines)
{
    // Takes both ProxySettings keys away, so that a case starts from nothing, including what other
    // tests in this process wrote.
    const auto clear = [] {
        for (const auto hive : {win::HKEY_LOCAL_MACHINE, win::HKEY_CURRENT_USER}) {
            platform::RegistryKey client;
            ASSERT_EQ(client.create(hive, u"SOFTWARE\\Zentrox\\Client"), win::ERROR_SUCCESS);
            client.deleteTree(u"ProxySettings");
        }
    };
    // Each case empties one user value. An empty address switches the proxy off but leaves the
    // port: the machine's 3128, or the user's 8080 together with kUserPort. An empty name or
    // password replaces only itself, and the proxy stays in use.
    const struct
    {
        const char* what;
        const char16_t* value;
        std::uint32_t userPort; // 0: none written
        std::u16string address;
        std::uint32_t port;
        std::u16string name;
        std::string password;
        std::uint32_t flags;
    } cases[] = {
        {"no user values", nullptr, 0, u"proxy", 3128, u"m", "pw", ClientProxySettings::kProxyInUse},
        {"an empty address: no proxy", u"HTTPSProxyAddress", 0, u"", 3128, u"m", "pw", 0},
        {"an empty address with the user's port", u"HTTPSProxyAddress", 8080, u"", 8080, u"m", "pw",
         ClientProxySettings::kUserPort},
        {"an empty user name", u"ProxyUsername", 0, u"proxy", 3128, u"", "pw", ClientProxySettings::kProxyInUse},
        {"an empty password", u"ProxyPassword", 0, u"proxy", 3128, u"m", "", ClientProxySettings::kProxyInUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        platform::RegistryKey machine, user;
        ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"),
                  win::ERROR_SUCCESS);
        machine.writeString(u"HTTPSProxyAddress", u"proxy");
        machine.writeDword(u"HTTPSProxyPort", 3128);
        machine.writeString(u"ProxyUsername", u"m");
        machine.writeString(u"ProxyPassword", u"pw");
        machine.writeDword(u"UserCanChangeSettings", 1);
        ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
        // A null name writes no user value at all, which is the case to compare the others with:
        // absent keeps the machine's value, empty replaces it.
        if (c.value != nullptr)
            user.writeString(c.value, u"");
        if (c.userPort != 0)
            user.writeDword(u"HTTPSProxyPort", c.userPort);
        ClientProxySettings s;
        LoadClientProxySettings(s);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.user, c.name);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.password.data()), s.password.size()), c.password);
        // Every case writes UserCanChangeSettings = 1, so the table leaves that flag out and it is
        // added here.
        EXPECT_EQ(s.flags, c.flags | ClientProxySettings::kUserCanChange);
    }
    clear();
}

// Follows one password through its possible sources, in the order the loader prefers them: the
// user's sealed value, the user's clear value, then the machine's. Each step takes away the source
// in use and expects the next one.
TEST(EsProxySettings, SealedPasswordWinsAndReplacesTheClearOne)
{
    const auto passwordOf = [](const ClientProxySettings& s) {
        return std::string(reinterpret_cast<const char*>(s.password.data()), s.password.size());
    };
    platform::RegistryKey machine, user;
    ASSERT_EQ(machine.create(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, u"SOFTWARE\\Zentrox\\Client\\ProxySettings"), win::ERROR_SUCCESS);
    machine.writeString(u"HTTPSProxyAddress", u"proxy");
    machine.writeDword(u"HTTPSProxyPort", 3128);
    machine.writeString(u"ProxyPassword", u"machine-pw");
    machine.writeDword(u"UserCanChangeSettings", 1);
    user.writeString(u"ProxyPassword", u"old-clear");

    // An empty password and one of 256 characters are both refused. The refusal must come before
    // any change to the registry, which the clear value still being there shows.
    EXPECT_EQ(StoreClientProxyPassword(""), win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(StoreClientProxyPassword(std::string(256, 'x')), win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(user.readString(u"ProxyPassword"), std::u16string(u"old-clear")) << "a refused password changes nothing";

    // The literal is split because a hexadecimal escape takes in every hex digit that follows: in
    // "\xA9aled" the "a" would become part of the escape.
    ASSERT_EQ(StoreClientProxyPassword("s\xC3\xA9"
                                       "aled pw"),
              win::ERROR_SUCCESS);
    EXPECT_EQ(user.readString(u"ProxyPassword"), std::nullopt) << "the clear copy is gone";
    const auto blob = user.readBinary(u"ProxyPasswordSealed");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(std::search(blob->begin(), blob->end(), std::begin("aled"), std::end("aled") - 1), blob->end());
    ClientProxySettings s;
    LoadClientProxySettings(s);
    EXPECT_EQ(passwordOf(s), "s\xC3\xA9"
                             "aled pw");

    // A sealed value that does not open (damaged, or another user's) leaves the clear one in charge.
    auto damaged = *blob;
    // Flipping one bit of the last byte is enough to make the value unreadable. The length stays
    // the same, so the refusal cannot come from a size check.
    damaged.back() ^= 1;
    user.writeBinary(u"ProxyPasswordSealed", damaged);
    user.writeString(u"ProxyPassword", u"fallback");
    LoadClientProxySettings(s);
    EXPECT_EQ(passwordOf(s), "fallback");
    // The damaged sealed value is still there, so the loader has to pass over it and over the
    // missing clear one to reach the machine's password.
    user.deleteValue(u"ProxyPassword");
    LoadClientProxySettings(s);
    EXPECT_EQ(passwordOf(s), "machine-pw") << "without a usable user password the machine's stays";

    // The other proxy tests read the same keys. A sealed password left behind would win over the
    // clear ones they write.
    for (const auto hive : {win::HKEY_LOCAL_MACHINE, win::HKEY_CURRENT_USER}) {
        platform::RegistryKey client;
        ASSERT_EQ(client.create(hive, u"SOFTWARE\\Zentrox\\Client"), win::ERROR_SUCCESS);
        client.deleteTree(u"ProxySettings");
    }
}

TEST(EsForms, BodiesTheServerHasAlwaysSeen)
{
    // The expected texts fix the order of the fields and the form of each id, since the server
    // reads these bytes.
    const WorkstationGuid guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(WorkstationUpdatesBody("K", &guid), "CompanyKey=K&WorkstationID=01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_EQ(WorkstationUpdatesBody("K", nullptr), "CompanyKey=K&WorkstationID=0");
    // The user id is written as a signed number, so 0xFFFFFFFF goes out as -1, and a null GUID as
    // 0.
    EXPECT_EQ(UserUpdatesBody("K", 0xFFFFFFFF, nullptr), "CompanyKey=K&UserID=-1&WorkstationID=0");
    // The same 0x2A appears in two forms: decimal 42 as the user id, and eight hexadecimal digits
    // in the first half of the workstation id, with 3 in the second.
    EXPECT_EQ(InitialKeyFileBody("K", 0x2A, 3), "CompanyKey=K&UserID=42&WorkstationID=0000002A-00000003");
    // This update id already has 36 characters, so no padding follows it, unlike the "ABC" of the
    // transport test. The checksum is written signed and can be negative.
    EXPECT_EQ(StatusBody("K", 1, &guid, 0, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "abc", 5),
              "CompanyKey=K&UserID=1&WorkstationID=01234567-89AB-CDEF-0123-456789ABCDEF&UpdateID=7C9E6679-7425-40DE-"
              "944B-E07FC1F90AE7&Checksum=-891568579&Timestamp=5&Data=abc");
    // The first and last two characters stay visible. Doing that to a key of three would show all
    // of it, so a short key is hidden completely.
    EXPECT_EQ(MaskedCompanyKey("ABCDEFGH"), "AB...GH");
    EXPECT_EQ(MaskedCompanyKey("ABC"), "***");
}

TEST_F(EsTransport, TheProbeCountsOnlyA200)
{
    EXPECT_EQ(CheckInternetConnectivity(server, {}), 0u);
    // The 302 comes back as the result and is not followed, so a page that redirects every request
    // does not pass for the server.
    script.answer(302, "");
    EXPECT_EQ(CheckInternetConnectivity(server, {}), 302u);
    // A good answer is set again, so the failure below can only come from the CA that was taken
    // away.
    script.answer(200, "");
    const std::string text = logged();
    EXPECT_NE(text.find("Begin internet connection check..."), std::string::npos);
    EXPECT_NE(text.find("End internet connection check..."), std::string::npos);
    // A server whose CA the machine does not trust is not reachable.
    setMachineValue(u"ServerCAFile", {});
    EXPECT_EQ(CheckInternetConnectivity(server, {}), 12045u);
}

TEST_F(EsTransport, TheProbeResendsOnceUncheckedOnlyWhenTheRevocationStatusIsUnknown)
{
    ASSERT_TRUE(pki->crls()) << "openssl ca could not make the revocation lists";
    platform::RegistryKey key;
    ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
    // The same rules as for update requests, checked on the probe's own path. The received count
    // shows whether the probe got through: a refused certificate stops it before the GET is sent.
    const struct
    {
        const char* crl;
        std::uint32_t required;
        std::uint32_t result;
        std::size_t received;
        bool resent;
    } cases[] = {
        {"expired.crl", 0, 0, 1, true},      // unknown status: one more send without the check
        {"revoked.crl", 0, 12170, 0, false}, // revoked is final
        {"expired.crl", 1, 12057, 0, false}, // a required check is never left out
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.crl) + (c.required ? " required" : "");
        setMachineValue(u"ServerCRLFile", pki->file(c.crl));
        key.writeDword(u"ServerRevocationCheck", c.required);
        // Each case writes to its own file, so the warning of the first case cannot be found in
        // the two after it.
        const fs::path caseLog = logPath.string() + "." + label;
        ASSERT_TRUE(log.Open(caseLog));
        script.seen.clear();
        EXPECT_EQ(CheckInternetConnectivity(server, {}), c.result) << label;
        EXPECT_EQ(script.seen.size(), c.received) << label;
        std::ifstream in(caseLog);
        const std::string text = zxp::testing::readRest(in);
        const std::string warning = "the server certificate's revocation status could not be checked; sent without "
                                    "the check";
        const std::size_t first = text.find(warning);
        EXPECT_EQ(first != std::string::npos, c.resent) << label << "\n" << text;
        // The second search starts one character behind the first match, so it finds only another
        // copy of the warning, which would mean a second resend.
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "resent once: " << text;
        }
    }
    // The list and the requirement are both taken back, as they live in the registry and not in
    // the fixture.
    setMachineValue(u"ServerCRLFile", {});
    key.writeDword(u"ServerRevocationCheck", 0);
}

TEST_F(EsTransport, TheProbeThroughAProxyAsksTheUserUntilThePasswordIsRightOrTheUserGivesUp)
{
    zxp::testing::Tinyproxy tinyproxy(dir, https->port());
    ASSERT_TRUE(tinyproxy.listening()) << "tinyproxy comes with the project's dependencies";
    // Unlike the request test, a user name and a password are always configured here, so each
    // refusal begins with the resend of that account.
    auto settings = [&](const char* password, std::uint32_t extra) {
        ClientProxySettings p;
        p.flags = ClientProxySettings::kProxyInUse | extra;
        p.address = u"127.0.0.1";
        p.port = static_cast<std::uint32_t>(tinyproxy.port());
        p.user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
        p.password = SecureBuffer(password, std::strlen(password));
        return p;
    };
    const char* const right = zxp::testing::Tinyproxy::kPassword;
    // The count of questions includes the one answered with Cancel: "the user gives up" types one
    // password and is asked twice. With kNoGui the right password is at hand but never asked for,
    // so the 407 stands.
    const struct
    {
        const char* what;
        const char* configured;
        std::uint32_t flags;
        std::vector<const char*> typed; // the passwords the user types in turn; none left: Cancel
        std::uint32_t result;
        std::size_t asked;
    } cases[] = {
        {"the configured password is right", right, 0, {}, 0u, 0},
        {"no questions: one resend, then the status", "wrong", ClientProxySettings::kNoGui, {right}, 407u, 0},
        {"the user's first answer is right", "wrong", 0, {right}, 0u, 1},
        {"a mistyped answer is asked again", "wrong", 0, {"mistyped", "mistyped again", right}, 0u, 3},
        {"the user gives up", "wrong", 0, {"mistyped"}, 407u, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t asked = 0;
        const ProxyCredentialPrompt prompt = [&](std::u16string& user, SecureBuffer& secret) {
            // The comma counts this question as well and then returns false, which is Cancel.
            if (asked == c.typed.size())
                return ++asked, false;
            const char* typed = c.typed[asked++];
            user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
            secret = SecureBuffer(typed, std::strlen(typed));
            return true;
        };
        EXPECT_EQ(CheckInternetConnectivity(server, settings(c.configured, c.flags), prompt), c.result);
        EXPECT_EQ(asked, c.asked);
    }
    // The right password was used as a configured one and as a typed one in the cases above;
    // neither way may leave it in the log.
    EXPECT_EQ(logged().find(right), std::string::npos);
}

// A proxy that asks every request for credentials and keeps what each request's head said, to see
// which credentials a client offers. It never forwards anything.
class AskingProxy
{
public:
    // Port 0 lets the system choose a free port, which getsockname then reads back. If a step
    // fails, the port stays 0 and no thread starts, so a test has to check port() before using the
    // proxy.
    AskingProxy()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // listener closed, since the thread polls that descriptor until it returns.
    ~AskingProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // Returns a copy made under the lock, so the caller can look through it while the thread adds
    // more.
    std::vector<std::string> heads()
    {
        std::lock_guard guard(m_lock);
        return m_heads;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            // The wait is short so that the loop looks at the stop flag about twenty times a
            // second; waiting without a limit would leave the destructor stuck in its join.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string head;
            char buffer[1024];
            // A head may arrive in several pieces, so reading goes on to the blank line that ends
            // it. Two seconds of silence or a closed connection also end it, and what came so far
            // is kept.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard guard(m_lock);
                // Stored before the answer is written, so a client that has its 407 can count on
                // its head being in heads().
                m_heads.push_back(head);
            }
            // "Connection: close" makes the client open a new connection for its next attempt.
            // This loop reads one head per connection, so each attempt is one entry.
            const std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                       "Proxy-Authenticate: Basic realm=\"zxp\"\r\n"
                                       "Content-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_heads;
    std::thread m_thread;
};

// The probe's proxy choices: flag 4 (the system's settings) leaves the configured proxy alone even
// with flag 1; a user name without a password is offered as it is, once, with no password made up.
TEST_F(EsTransport, TheProbesProxyChoiceAndAUserNameAlone)
{
    // "The system's settings" are the environment's: none here, so the probe goes straight out.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    AskingProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    // The user name is set but the password is not, which is the account the second probe has to
    // offer.
    auto settings = [&](std::uint32_t flags, const char* user) {
        ClientProxySettings p;
        p.flags = flags;
        p.address = u"127.0.0.1";
        p.port = static_cast<std::uint32_t>(proxy.port());
        p.user = platform::toUtf16Lossy(user);
        return p;
    };
    int asked = 0;
    const ProxyCredentialPrompt prompt = [&asked](std::u16string&, SecureBuffer&) { return ++asked, false; };
    using S = ClientProxySettings;
    // The result 0 alone would not show which way the probe went. The empty list of heads does, as
    // this proxy records every request and forwards none.
    EXPECT_EQ(CheckInternetConnectivity(server, settings(S::kProxyInUse | S::kUseSystem, "zxpuser"), prompt), 0u);
    EXPECT_TRUE(proxy.heads().empty()) << "the configured proxy was used";

    // Without kUseSystem the configured proxy is used, and kNoGui makes the second 407 final. The
    // first head must carry no credentials and the second must, which shows that they are offered
    // only after the proxy has asked.
    EXPECT_EQ(CheckInternetConnectivity(server, settings(S::kProxyInUse | S::kNoGui, "zxpuser"), prompt), 407u);
    const std::vector<std::string> heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u) << "one send, then one with the configured user";
    EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(heads[1].find("Proxy-Authorization: Basic enhwdXNlcjo=\r\n"), std::string::npos) << heads[1];
    // Neither probe may ask: the first met no proxy, and the second had questions turned off.
    EXPECT_EQ(asked, 0);
}

} // namespace
} // namespace zxp::enterprise
