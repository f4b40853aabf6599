// The proxy manager against a scripted enterprise server on loopback: update answers with a
// recording callback, status replies opened with the server's private key, the worker and the
// workstation lock.
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsRequests.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/tests/TestCertificate.h"
#include "file-api/Base64.h"
#include "platform/http/testing/LoopbackServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zxp::enterprise {
namespace {

namespace fs = std::filesystem;

std::string base64(std::span<const std::uint8_t> bytes)
{
    SecureBuffer out;
    std::size_t n = 0;
    maf::Base64EncodeAlloc(bytes, out, n);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::vector<std::uint8_t> unbase64(const std::string& text)
{
    SecureBuffer out;
    std::size_t n = 0;
    if (maf::Base64DecodeAlloc(text, out, n) != 0)
        return {};
    return std::vector<std::uint8_t>(out.data(), out.data() + n);
}

std::string id(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-7425-40DE-944B-E07FC1F90AE7", n);
    return text;
}

std::vector<std::uint8_t> updatePayload(std::uint32_t type, std::size_t size = 256)
{
    std::vector<std::uint8_t> p(std::max<std::size_t>(size, 4));
    const std::uint32_t magic = kUpdateMagic;
    std::memcpy(p.data(), &magic, 4);
    p.resize(size); // a short payload keeps what it can of the mark
    if (size >= 193)
        std::memcpy(p.data() + 189, &type, 4);
    return p;
}

std::string updateXml(const std::string& messageId, const std::string& text, bool goodChecksum = true)
{
    std::uint32_t crc = ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!goodChecksum)
        crc ^= 1;
    return "<update messageid=\"" + messageId + "\" timestamp=\"1765700000\"><payload checksum=\"" +
           std::to_string(static_cast<std::int32_t>(crc)) + "\">" + text + "</payload></update>";
}

std::string answer(int type, const std::string& updates)
{
    return "<?xml version=\"1.0\"?>\n<answer><updateData type=\"" + std::to_string(type) + "\">" + updates +
           "</updateData></answer>";
}

// What the callback saw, and what it answers per message id: {handled, status}.
struct Recorder
{
    std::vector<CEnterpriseProxyCallbackItem> notices;
    std::map<std::string, std::pair<std::uint8_t, std::uint32_t>> answers;
    std::uint32_t Perform(CEnterpriseProxyCallbackItem& item)
    {
        std::uint32_t status = 0;
        if (auto it = answers.find(item.messageId); it != answers.end()) {
            item.handled = it->second.first;
            status = it->second.second;
        } else if (item.kind == 2 || item.kind == 3) {
            item.handled = 1;
        }
        CEnterpriseProxyCallbackItem copy = item;
        copy.payload = {};
        notices.push_back(copy);
        return status;
    }
    std::vector<const CEnterpriseProxyCallbackItem*> updates() const
    {
        std::vector<const CEnterpriseProxyCallbackItem*> out;
        for (const auto& n : notices)
            if (n.kind == 2 || n.kind == 3)
                out.push_back(&n);
        return out;
    }
    static std::uint32_t Callback(CEnterpriseProxyCallbackItem& item)
    {
        return static_cast<Recorder*>(item.context)->Perform(item);
    }
};

struct Request
{
    std::string path;
    std::map<std::string, std::string> form;
};

// The scripted enterprise server: answers per endpoint, every request's form kept.
class Server
{
public:
    void script(const std::string& endpoint, int status, std::string body)
    {
        std::lock_guard g(m);
        answers[endpoint] = {status, std::move(body)};
    }
    std::vector<Request> requests()
    {
        std::lock_guard g(m);
        return seen;
    }
    std::size_t count(const std::string& endpoint)
    {
        std::size_t n = 0;
        for (const auto& r : requests())
            n += r.path.ends_with(endpoint) ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard g(m);
        seen.clear();
        answers.clear();
    }
    void serve(httplib::Server& server)
    {
        server.Post(R"(/.*CLIENT_\w+\.php)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(m);
            Request r{req.path, {}};
            for (std::size_t start = 0; start <= req.body.size();) {
                const std::size_t end = std::min(req.body.find('&', start), req.body.size());
                const std::string pair = req.body.substr(start, end - start);
                const std::size_t eq = pair.find('=');
                if (eq != std::string::npos)
                    r.form[pair.substr(0, eq)] = httplib::detail::decode_url(pair.substr(eq + 1), false);
                start = end + 1;
            }
            seen.push_back(r);
            const std::string endpoint = req.path.substr(req.path.rfind('/') + 1);
            auto it = answers.find(endpoint);
            res.status = it == answers.end() ? 200 : it->second.first;
            res.set_content(it == answers.end() ? "OK" : it->second.second, "text/plain");
        });
    }

private:
    std::mutex m;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<Request> seen;
};

class ProxyManager : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = fs::temp_directory_path() / ("zxpesmanager-" + std::to_string(::getpid()));
        pki = std::make_unique<zxp::testing::TestPki>(dir);
        if (!pki->missing().empty())
            return;
        https = std::make_unique<zxp::testing::LoopbackServer>(pki->file("server.pem"), pki->file("server.key"));
        server.serve(https->server());
        if (!https->start())
            https.reset();
    }
    static void TearDownTestSuite()
    {
        https.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(https);
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        key.writeString(u"ServerCAFile", platform::toUtf16Lossy(pki->file("ca.pem")));
        ASSERT_TRUE(serverKey.install());
        folder = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
        ASSERT_TRUE(log.Open(folder / "client.log"));
        setProcessLog(&log);
        server.clear();
        manager = std::make_unique<CZXPEnterpriseProxyManager>(folder / "zxploy_upd_db.xml");
        ASSERT_EQ(manager->Configure(u"127.0.0.1", u"/srv/", true, static_cast<std::uint32_t>(https->port())), 0u);
    }
    void TearDown() override
    {
        manager.reset();
        setProcessLog(nullptr);
    }
    std::string logged() const
    {
        std::ifstream in(folder / "client.log", std::ios::binary);
        return {(std::istreambuf_iterator<char>(in)), {}};
    }
    CEnterpriseProxyWorkItem listItem(int kind, const std::string& text)
    {
        CEnterpriseProxyWorkItem item;
        item.kind = static_cast<std::uint32_t>(kind);
        item.answer = text;
        item.manager = manager.get();
        item.callback = &Recorder::Callback;
        item.context = &recorder;
        item.companyKey = "CompanyKey";
        item.userId = 7;
        return item;
    }
    // Waits for the worker to record the acknowledgement.
    bool markedDone(const std::string& messageId)
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard g(manager->Store().Lock());
                CXmlElement* r = manager->Store().FindStatusReply(messageId);
                if (r != nullptr && CEnterpriseProxyDatabase::ReadNumber(r->FindAttribute("marked_done", false)) == 1)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The server's side of a status record: the key block opened with its private key, the region
    // with the key inside and the message id's counter.
    std::vector<std::uint8_t> openRecord(const std::string& data, const std::string& messageId)
    {
        auto record = unbase64(data);
        if (record.size() < kStatusRecordFixed)
            return {};
        std::uint32_t keyLength = 0;
        std::memcpy(&keyLength, record.data() + 16, 4);
        const auto key =
            serverKey.decrypt(std::vector<std::uint8_t>(record.begin() + 20, record.begin() + 20 + keyLength));
        if (key.size() != kStatusKeyBytes)
            return {};
        std::uint8_t counter[32];
        SHA256(reinterpret_cast<const std::uint8_t*>(messageId.data()), messageId.size(), counter);
        DecryptAesCtr(std::span<const std::uint8_t, 32>(key.data() + 42, 32),
                      std::span<const std::uint8_t, 16>(counter, 16),
                      std::span(record.data() + 153, record.size() - 153));
        return record;
    }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::TestPki> pki;
    static inline std::unique_ptr<zxp::testing::LoopbackServer> https;
    static inline Server server;
    TestServerKey serverKey;
    fs::path folder;
    CDeployLog log;
    std::unique_ptr<CZXPEnterpriseProxyManager> manager;
    Recorder recorder;
};

TEST_F(ProxyManager, UpdateListEdgeCases)
{
    const std::string good = base64(updatePayload(21));
    // A stop without handling leaves the rest untouched.
    recorder.answers[id(2)] = {0, kEsStopWithoutReply};
    auto item = listItem(3, answer(2, updateXml(id(1), good) + updateXml(id(2), good) + updateXml(id(3), good)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    ASSERT_EQ(recorder.updates().size(), 2u);
    EXPECT_EQ(recorder.updates()[0]->updateType, 21u);
    EXPECT_EQ(recorder.updates()[1]->count, 3u);
    EXPECT_NE(manager->Store().FindWorkstationUpdate(0, nullptr, id(1)), nullptr);
    EXPECT_EQ(manager->Store().FindWorkstationUpdate(0, nullptr, id(2)), nullptr);
    EXPECT_EQ(manager->Store().FindWorkstationUpdate(0, nullptr, id(3)), nullptr);

    // Handled with a stopping status does not stop; the status is recorded.
    recorder = {};
    recorder.answers[id(4)] = {1, kEsSafeStartStop};
    item = listItem(2, answer(2, updateXml(id(4), good) + updateXml(id(5), good)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    EXPECT_EQ(recorder.updates().size(), 2u);
    EXPECT_EQ(
        CEnterpriseProxyDatabase::ReadNumber(manager->Store().FindUserUpdate(7, id(4))->FindAttribute("status", false)),
        static_cast<std::int32_t>(kEsSafeStartStop));

    // Short, undecodable and unchecked payloads are skipped, logged, and not recorded.
    recorder = {};
    item = listItem(3, answer(2, updateXml(id(6), base64(updatePayload(21, 3))) +
                                     updateXml(id(7), base64(updatePayload(21, 192))) + updateXml(id(8), "*not*") +
                                     updateXml(id(9), good, false) + updateXml(id(10) + "X", good)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    ASSERT_EQ(recorder.updates().size(), 1u);
    EXPECT_EQ(recorder.updates()[0]->messageId, id(10)) << "a 37-character id is cut to 36";
    const std::string text = logged();
    for (int n : {6, 7, 8, 9})
        EXPECT_NE(text.find("Update " + id(n) + " skipped"), std::string::npos) << n;

    // Not an update answer.
    item = listItem(3, "<answer><updateData type=\"2\"/></answer>");
    EXPECT_EQ(manager->ProcessUpdate(item), kEsBadAnswer);
    item = listItem(3, answer(3, ""));
    EXPECT_EQ(manager->ProcessUpdate(item), kEsBadAnswer);
}

TEST_F(ProxyManager, StatusRepliesDecryptAtTheServer)
{
    std::uint8_t header[kReplyHeaderSize] = {};
    const std::string messageId = id(20);
    std::memcpy(header, messageId.data(), 36);
    const std::uint32_t command = 9, result = 1;
    std::memcpy(header + 40, &command, 4);
    std::memcpy(header + 44, &result, 4);
    header[84] = 0xEE;

    std::string reply;
    ASSERT_EQ(manager->SendStatusReply("CompanyKey", 7, 0, messageId, 1, header, {}, nullptr, nullptr, nullptr, &reply,
                                       false),
              0u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/srv/CLIENT_SendStatus.php");
    EXPECT_EQ(requests[0].form["Data"], reply);
    auto record = openRecord(reply, messageId);
    ASSERT_EQ(record.size(), 238u);
    std::uint32_t field = 0;
    std::memcpy(&field, record.data() + 149, 4);
    EXPECT_EQ(field, 85u);
    EXPECT_EQ(record[237], 0xEE) << "without data the header's last byte stays";
    EXPECT_EQ(std::memcmp(record.data() + 153, messageId.data(), 36), 0);

    const std::uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::string second = id(21);
    ASSERT_EQ(
        manager->SendStatusReply("CompanyKey", 7, 0, second, 1, header, data, nullptr, nullptr, nullptr, &reply, true),
        0u);
    record = openRecord(reply, second);
    ASSERT_EQ(record.size(), 248u);
    std::memcpy(&field, record.data() + 149, 4);
    EXPECT_EQ(field, 95u);
    std::memcpy(&field, record.data() + 233, 4);
    EXPECT_EQ(field, 10u);
    EXPECT_EQ(std::memcmp(record.data() + 237, data, 10), 0);
    EXPECT_EQ(record[247], 0);
    // The mark-complete acknowledgement reaches the store through the worker.
    EXPECT_TRUE(markedDone(second));
    EXPECT_EQ(logged().find("CompanyKey"), std::string::npos) << "the company key is masked in the log";

    // No certificate: nothing stored, nothing sent.
    TestServerKey::remove();
    const std::string before = manager->Store().Serialise();
    EXPECT_EQ(
        manager->SendStatusReply("CompanyKey", 7, 0, id(22), 1, header, {}, nullptr, nullptr, nullptr, nullptr, false),
        kEsNoCertificate);
    EXPECT_EQ(manager->Store().Serialise(), before);
}

TEST_F(ProxyManager, AFailedReplyIsResentLater)
{
    std::uint8_t header[kReplyHeaderSize] = {};
    const std::string messageId = id(30);
    server.script("CLIENT_SendStatus.php", 500, "");
    EXPECT_EQ(manager->SendStatusReply("CompanyKey", 7, 0, messageId, 1, header, {}, nullptr, nullptr, nullptr, nullptr,
                                       false),
              500u);
    CXmlElement* r = manager->Store().FindStatusReply(messageId);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FindAttribute("reply_sent", false)->GetValue(), "0");
    EXPECT_EQ(r->FindAttribute("fnl", false)->GetValue(), "0");
    // An empty list answer resends what is pending.
    server.script("CLIENT_SendStatus.php", 200, "OK");
    auto item = listItem(3, answer(2, ""));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    EXPECT_EQ(r->FindAttribute("reply_sent", false)->GetValue(), "1");
    EXPECT_EQ(server.count("CLIENT_SendStatus.php"), 2u);
}

TEST_F(ProxyManager, APollHandsEachUpdateOverOnce)
{
    const std::string good = base64(updatePayload(21));
    // An update recorded before, with its reply sent: no notice, marked complete once more.
    manager->Store().AddWorkstationUpdate(0, nullptr, id(41), 1, 0);
    manager->Store().SetStatusReply(id(41), 9, 0, 1, 1, "AAAA", 1, 0);
    server.script("CLIENT_GetWksUpdates.php", 200,
                  answer(2, updateXml(id(40), good, false) + updateXml(id(41), good) + updateXml(id(42), good)));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &Recorder::Callback, &recorder), 0u);
    ASSERT_EQ(recorder.updates().size(), 1u);
    EXPECT_EQ(recorder.updates()[0]->messageId, id(42));
    EXPECT_EQ(server.count("CLIENT_MarkAsComplete.php"), 1u);
    EXPECT_TRUE(markedDone(id(41)));

    recorder = {};
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &Recorder::Callback, &recorder), 0u);
    EXPECT_TRUE(recorder.updates().empty()) << "the second poll raises no notice";

    // A company key the work item cannot hold is refused before anything is sent.
    const std::size_t sent = server.requests().size();
    EXPECT_EQ(manager->GetWorkstationUpdates(std::string(51, 'k'), nullptr, nullptr, nullptr), kEsTooLong);
    EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(ProxyManager, InitialKeyFileAnswers)
{
    const std::string single = base64(updatePayload(0, 1023));
    server.script("CLIENT_GetUpdates.php", 200, answer(1, updateXml(id(50), single) + updateXml(id(51), single)));
    EXPECT_EQ(manager->GetInitialKeyFile("CompanyKey", "CODE", 7, 1, nullptr, &Recorder::Callback, &recorder),
              kEsTwoInitialUpdates);
    EXPECT_TRUE(recorder.notices.size() == 1 && recorder.notices[0].updateType == kNoticeFailed);

    recorder = {};
    recorder.answers["0000000700000001"] = {0, 0};
    server.script("CLIENT_GetUpdates.php", 200, answer(1, updateXml(id(50), single)));
    auto item = listItem(1, answer(1, updateXml(id(50), single)));
    item.callback = nullptr;
    EXPECT_EQ(manager->ProcessSingleUpdate(item), kEsBadMagic) << "1023 bytes cannot hold the header";
    item = listItem(1, answer(1, updateXml(id(50), "*not*")));
    item.callback = nullptr;
    EXPECT_EQ(manager->ProcessSingleUpdate(item), kEsBadMagic) << "undecodable is a failure";
}

TEST_F(ProxyManager, WorkerLifecycle)
{
    // Destroyed idle: the worker stops at once.
    manager.reset();
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(true);
    CZXPEnterpriseProxyManager failing(folder / "other.xml");
    EXPECT_EQ(failing.Configure(u"127.0.0.1", u"", true, 1), kEsFailed);
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(false);

    // Destroyed with items queued behind a busy one: the queued ones are discarded.
    auto busy = std::make_unique<CZXPEnterpriseProxyManager>(folder / "busy.xml");
    ASSERT_EQ(busy->Configure(u"127.0.0.1", u"", true, 1), 0u);
    std::mutex gate;
    gate.lock();
    std::atomic<int> taken{0};
    busy->SetWorkerHookForTesting([&](const CEnterpriseProxyWorkItem&) {
        if (taken++ == 0) {
            std::lock_guard wait(gate);
        }
    });
    for (int i = 0; i < 3; ++i) {
        CEnterpriseProxyWorkItem item;
        item.kind = 4;
        item.answer = "OK";
        item.manager = busy.get();
        item.SetMessageId(id(60 + i));
        busy->Queue(item);
    }
    while (taken == 0)
        std::this_thread::yield();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.unlock();
    });
    busy.reset(); // the current pass finishes, then the stop is seen
    release.join();
    EXPECT_EQ(taken, 3) << "the pass under way drains the list";
}

TEST_F(ProxyManager, AHeldWorkstationLockSkipsTheCheck)
{
    if (std::system("command -v flock >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "flock(1) is not installed";
    const fs::path lockFile = folder / "zxploy-workstation.lock";
    std::ofstream(lockFile).close();
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setpgid(0, 0);
        ::execlp("flock", "flock", lockFile.c_str(), "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        WorkstationLock probe(lockFile);
        if (!probe.Acquire(std::chrono::milliseconds(0)))
            break;
        probe.Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    manager->SetWorkstationLock(lockFile, std::chrono::milliseconds(300));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, nullptr, nullptr), kEsWorkstationCheckSkipped);
    EXPECT_EQ(server.count("CLIENT_GetWksUpdates.php"), 0u);
    ::kill(-holder, SIGTERM); // flock and the sleep that holds the lock with it
    ::waitpid(holder, nullptr, 0);
    server.script("CLIENT_GetWksUpdates.php", 200, answer(2, ""));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, nullptr, nullptr), 0u);
}

} // namespace
} // namespace zxp::enterprise
