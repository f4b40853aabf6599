// The proxy manager against a scripted enterprise server on loopback: update answers with a
// recording callback, status replies opened with the server's private key, the worker and the
// workstation lock.
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/EsRequests.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProtocolResults.h"
#include "enterprise/client/protocol/tests/TestCertificate.h"
#include "enterprise/testing/EsPayloads.h"
#include "enterprise/testing/EsTestServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/http/testing/Tinyproxy.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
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

// Eight hex digits and a fixed tail of 28 characters make the 36 characters of a message id.
// id(10) starts with 0000000A, and the buffer of 40 leaves room for the terminator.
std::string id(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-7425-40DE-944B-E07FC1F90AE7", n);
    return text;
}

// Builds an update with the mark at offset 0 and the type at 189. The type takes four bytes, so it
// needs a size of at least 193; a payload of 192 is left without one. The buffer starts with at
// least four bytes so that copying the mark stays in bounds, and is then cut, so size 3 keeps
// three bytes of it.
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
    return zxp::testing::EsUpdateXml(messageId, text,
                                     goodChecksum ? zxp::testing::EsChecksum::Good : zxp::testing::EsChecksum::Bad);
}

std::string answer(int type, const std::string& updates)
{
    return zxp::testing::EsAnswerXml(type, updates);
}

std::string base64(std::span<const std::uint8_t> bytes)
{
    return zxp::testing::EsBase64(bytes);
}

// What the callback saw, and what it answers per message id: {handled, status}.
struct Recorder
{
    // An entry here and the entry of the same index in payloads belong to one callback.
    std::vector<CEnterpriseProxyCallbackItem> notices;
    std::vector<std::vector<std::uint8_t>> payloads; // per notice
    std::map<std::string, std::pair<std::uint8_t, std::uint32_t>> answers;
    // An answer set for the message id wins over the defaults by kind. Without one, kinds 2 and 3
    // are handled with status 0, kind 1 returns the result it came with, and other kinds return 0
    // with handled left as it was.
    std::uint32_t Perform(CEnterpriseProxyCallbackItem& item)
    {
        std::uint32_t status = 0;
        if (auto it = answers.find(item.messageId); it != answers.end()) {
            item.handled = it->second.first;
            status = it->second.second;
        } else if (item.kind == 2 || item.kind == 3) {
            item.handled = 1;
        } else if (item.kind == 1) {
            status = item.result; // as the client passes the key-file's verdict on
        }
        // The bytes are copied into payloads and the kept item drops its own payload, so nothing
        // recorded depends on the manager's buffer once the callback has returned.
        CEnterpriseProxyCallbackItem copy = item;
        copy.payload = {};
        notices.push_back(copy);
        payloads.emplace_back(item.payload.begin(), item.payload.end());
        return status;
    }
    // Leaves out the notices of other kinds, so a test can count the updates handed over. The
    // pointers lead into notices, so they hold only until the next notice is added or the recorder
    // is reset.
    std::vector<const CEnterpriseProxyCallbackItem*> updates() const
    {
        std::vector<const CEnterpriseProxyCallbackItem*> out;
        for (const auto& n : notices)
            if (n.kind == 2 || n.kind == 3)
                out.push_back(&n);
        return out;
    }
    // Matches the plain function the manager calls; the context passed along with it must be the
    // address of a Recorder.
    static std::uint32_t Callback(CEnterpriseProxyCallbackItem& item)
    {
        return static_cast<Recorder*>(item.context)->Perform(item);
    }
};

// The test certificates and the HTTPS server are made once for the suite. Log, manager, recorder
// and folder are made anew for each test, so what a test stores or logs stays its own, while the
// server's state has to be cleared between tests.
class ProxyManager : public ::testing::Test
{
protected:
    // Leaves https null both when the certificates could not be made and when the server did not
    // start. SetUp tells the two apart: the first skips the test, the second fails it.
    static void SetUpTestSuite()
    {
        dir = fs::temp_directory_path() / ("zxpesmanager-" + std::to_string(::getpid()));
        pki = std::make_unique<zxp::testing::TestPki>(dir);
        if (!pki->missing().empty())
            return;
        https = std::make_unique<zxp::testing::EsTestServer>(pki->file("server.pem"), pki->file("server.key"), "/srv/",
                                                             std::string(ZXP_ES_TEST_DATA) + "/server-key.pem");
        if (!https->start())
            https.reset();
    }
    static void TearDownTestSuite()
    {
        // The server goes before the folder that holds its certificate and key. The error_code
        // form keeps a failed removal from throwing.
        https.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void SetUp() override
    {
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(https);
        // The CA file and the server key are put in place before Configure, so the manager finds
        // both from its first request on.
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        key.writeString(u"ServerCAFile", platform::toUtf16Lossy(pki->file("ca.pem")));
        ASSERT_TRUE(serverKey.install());
        folder = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
        ASSERT_TRUE(log.Open(folder / "client.log"));
        setProcessLog(&log);
        // The server outlives the test, so requests and scripted answers from the one before are
        // dropped here; the request counts below rely on it.
        server().clear();
        manager = std::make_unique<CZXPEnterpriseProxyManager>(folder / "zxploy_upd_db.xml");
        ASSERT_EQ(manager->Configure(u"127.0.0.1", u"/srv/", true, static_cast<std::uint32_t>(https->port())), 0u);
    }
    void TearDown() override
    {
        // The manager goes while its log is still installed, and the process-wide pointer is
        // cleared before the log member it points to is destroyed.
        manager.reset();
        setProcessLog(nullptr);
    }
    std::string logged() const
    {
        std::ifstream in(folder / "client.log", std::ios::binary);
        return zxp::testing::readRest(in);
    }
    // Makes a work item that a test hands straight to ProcessUpdate or ProcessSingleUpdate, with
    // no request for the list. The context is the address of the recorder member, which stays
    // valid when a test resets it with "recorder = {}".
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
        // Polls 200 times at 10 ms, so it gives up after about two seconds.
        for (int i = 0; i < 200; ++i) {
            {
                // The guard ends with the inner block, before the sleep; held through the sleep,
                // it would keep the worker from the store for most of the wait.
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
    // The server's side of a status record: opened with its private key.
    std::vector<std::uint8_t> openRecord(const std::string& data, const std::string& messageId)
    {
        // A record that does not open comes back empty, so the size checks in the tests fail
        // before a byte of it is read.
        auto opened = server().openStatus(data, messageId);
        return opened.ok() ? opened.record : std::vector<std::uint8_t>{};
    }
    static zxp::testing::EsTestServer& server() { return *https; }

    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::TestPki> pki;
    static inline std::unique_ptr<zxp::testing::EsTestServer> https;
    TestServerKey serverKey;
    fs::path folder;
    // Members are destroyed in reverse order, so the log declared here outlives the manager below
    // it.
    CDeployLog log;
    std::unique_ptr<CZXPEnterpriseProxyManager> manager;
    Recorder recorder;
};

TEST_F(ProxyManager, UpdateListEdgeCases)
{
    const std::string good = base64(updatePayload(21));
    // A stop without handling leaves the rest untouched.
    recorder.answers[id(2)] = {0, kEsStopWithoutReply};
    // Update 1 is handled and stored. Update 2 returns the stopping status with handled at 0, so
    // it is not stored and the walk ends; update 3 does not reach the callback. That makes two
    // notices, while the result is still 0.
    auto item = listItem(3, answer(2, updateXml(id(1), good) + updateXml(id(2), good) + updateXml(id(3), good)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    ASSERT_EQ(recorder.updates().size(), 2u);
    EXPECT_EQ(recorder.updates()[0]->updateType, 21u);
    // count is the length of the list, 3, and not the number of updates reached.
    EXPECT_EQ(recorder.updates()[1]->count, 3u);
    EXPECT_NE(manager->Store().FindWorkstationUpdate(0, nullptr, id(1)), nullptr);
    EXPECT_EQ(manager->Store().FindWorkstationUpdate(0, nullptr, id(2)), nullptr);
    EXPECT_EQ(manager->Store().FindWorkstationUpdate(0, nullptr, id(3)), nullptr);

    // Handled with a stopping status does not stop; the status is recorded.
    recorder = {};
    recorder.answers[id(4)] = {1, kEsSafeStartStop};
    // Kind 2 takes the same XML as kind 3 but files the update under the item's user, so it is
    // looked up below with user id 7.
    item = listItem(2, answer(2, updateXml(id(4), good) + updateXml(id(5), good)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    EXPECT_EQ(recorder.updates().size(), 2u);
    EXPECT_EQ(
        CEnterpriseProxyDatabase::ReadNumber(manager->Store().FindUserUpdate(7, id(4))->FindAttribute("status", false)),
        static_cast<std::int32_t>(kEsSafeStartStop));

    // Short, undecodable and unchecked payloads are skipped, logged, and not recorded.
    recorder = {};
    // Three bytes cannot hold the mark, and 192 stop one byte short of the end of the type field.
    // The good update comes last, to show that the four bad ones before it do not end the walk.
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
    // An answer of type 3 is refused like the malformed one, although it lists no updates; the
    // lists accepted in these tests have type 2.
    item = listItem(3, answer(3, ""));
    EXPECT_EQ(manager->ProcessUpdate(item), kEsBadAnswer);
}

TEST_F(ProxyManager, StatusRepliesDecryptAtTheServer)
{
    // The header carries the message id at 0, the command at 40 and the result at 44. The mark EE
    // goes into its last byte, offset 84, to show later whether that byte survives.
    std::uint8_t header[kReplyHeaderSize] = {};
    const std::string messageId = id(20);
    std::memcpy(header, messageId.data(), 36);
    const std::uint32_t command = 9, result = 1;
    std::memcpy(header + 40, &command, 4);
    std::memcpy(header + 44, &result, 4);
    header[84] = 0xEE;

    std::string reply;
    // The last argument, false here, leaves out the request to mark the update complete; the call
    // with data below passes true.
    ASSERT_EQ(manager->SendStatusReply("CompanyKey", 7, 0, messageId, 1, header, {}, nullptr, nullptr, nullptr, &reply,
                                       false),
              0u);
    auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/srv/CLIENT_SendStatus.php");
    EXPECT_EQ(requests[0].form["Data"], reply);
    auto record = openRecord(reply, messageId);
    // The header starts at offset 153 of the record, so 153 + 85 = 238 bytes. The length at 149
    // counts the header alone, and its last byte lands at 153 + 84 = 237.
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
    // Ten bytes of data make 153 + 85 + 10 = 248, and the length field becomes 95. The data starts
    // at 237, over the header's last byte, so EE is gone and the final byte, 247, is zero. The
    // data's own length stands at header offset 80, which is 233 in the record.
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
    // Taken after the wait for the worker above, so the acknowledgement of the second reply is
    // already in the store and cannot change the text between the two snapshots.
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
    server().script("CLIENT_SendStatus.php", 500, "");
    // The server's HTTP status comes back as the result, so a caller sees 500 itself.
    EXPECT_EQ(manager->SendStatusReply("CompanyKey", 7, 0, messageId, 1, header, {}, nullptr, nullptr, nullptr, nullptr,
                                       false),
              500u);
    // The reply is stored although sending failed. reply_sent at 0 is what leaves it pending for
    // the next list.
    CXmlElement* r = manager->Store().FindStatusReply(messageId);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FindAttribute("reply_sent", false)->GetValue(), "0");
    EXPECT_EQ(r->FindAttribute("fnl", false)->GetValue(), "0");
    // An empty list answer resends what is pending.
    server().script("CLIENT_SendStatus.php", 200, "OK");
    auto item = listItem(3, answer(2, ""));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    // The resend updates the stored element in place, so the pointer from before still shows it.
    // The count of 2 is the failed attempt and this one.
    EXPECT_EQ(r->FindAttribute("reply_sent", false)->GetValue(), "1");
    EXPECT_EQ(server().count("CLIENT_SendStatus.php"), 2u);
}

TEST_F(ProxyManager, APollHandsEachUpdateOverOnce)
{
    const std::string good = base64(updatePayload(21));
    // An update recorded before, with its reply sent: no notice, marked complete once more.
    manager->Store().AddWorkstationUpdate(0, nullptr, id(41), 1, 0);
    manager->Store().SetStatusReply(id(41), 9, 0, 1, 1, "AAAA", 1, 0);
    server().script("CLIENT_GetWksUpdates.php", 200,
                    answer(2, updateXml(id(40), good, false) + updateXml(id(41), good) + updateXml(id(42), good)));
    // The list holds a bad checksum (40), a recorded update (41) and a new one (42), so the
    // callback hears of 42 alone. The single request to mark complete is for 41: the recorder
    // sends no status reply for 42.
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &Recorder::Callback, &recorder), 0u);
    ASSERT_EQ(recorder.updates().size(), 1u);
    EXPECT_EQ(recorder.updates()[0]->messageId, id(42));
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 1u);
    EXPECT_TRUE(markedDone(id(41)));

    recorder = {};
    // The first poll stored 42 once the recorder had handled it, so by now the list has nothing
    // new to hand over.
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &Recorder::Callback, &recorder), 0u);
    EXPECT_TRUE(recorder.updates().empty()) << "the second poll raises no notice";

    // A company key the work item cannot hold is refused before anything is sent.
    const std::size_t sent = server().requests().size();
    EXPECT_EQ(manager->GetWorkstationUpdates(std::string(51, 'k'), nullptr, nullptr, nullptr), kEsTooLong);
    EXPECT_EQ(server().requests().size(), sent);
}

TEST_F(ProxyManager, InitialKeyFileAnswers)
{
    // One byte less than the 1024-byte header that comes before a key file's body.
    const std::string single = base64(updatePayload(0, 1023));
    // An enrolment answer may carry one update. With two the request fails as a whole, and the
    // callback gets one failure notice instead of a notice for each update.
    server().script("CLIENT_GetUpdates.php", 200, answer(1, updateXml(id(50), single) + updateXml(id(51), single)));
    EXPECT_EQ(manager->GetInitialKeyFile("CompanyKey", "CODE", 7, 1, nullptr, &Recorder::Callback, &recorder),
              kEsTwoInitialUpdates);
    EXPECT_TRUE(recorder.notices.size() == 1 && recorder.notices[0].updateType == kNoticeFailed);

    recorder = {};
    recorder.answers["0000000700000001"] = {0, 0};
    server().script("CLIENT_GetUpdates.php", 200, answer(1, updateXml(id(50), single)));
    // Goes to ProcessSingleUpdate directly and without a callback, so the verdict has to come from
    // the payload check itself.
    auto item = listItem(1, answer(1, updateXml(id(50), single)));
    item.callback = nullptr;
    EXPECT_EQ(manager->ProcessSingleUpdate(item), kEsBadMagic) << "1023 bytes cannot hold the header";
    item = listItem(1, answer(1, updateXml(id(50), "*not*")));
    item.callback = nullptr;
    EXPECT_EQ(manager->ProcessSingleUpdate(item), kEsBadMagic) << "undecodable is a failure";
}

// The checksum attribute may be left out only for a payload text whose CRC is 0; the fixture's
// eight characters after a plain update make that so.
TEST_F(ProxyManager, AMissingChecksumPassesOnlyForCrcZero)
{
    using zxp::testing::EsChecksum;
    // 258 is a multiple of 3, so the base64 text has no "=" at its end and eight more characters
    // still decode. With the default 256 bytes the text would end in "==", and nothing could
    // follow it.
    const std::string plain = base64(updatePayload(21, 258));
    const std::string zero = plain + "d5vmDCAA";
    // The checksum covers the base64 text as sent, not the decoded bytes.
    ASSERT_EQ(ProtocolCrc32(std::span(reinterpret_cast<const std::uint8_t*>(zero.data()), zero.size())), 0u);
    // Both updates leave the attribute out, and they differ in the eight characters alone. The one
    // whose text has CRC 0 passes and the other is skipped.
    auto item = listItem(3, answer(2, zxp::testing::EsUpdateXml(id(70), zero, EsChecksum::Missing) +
                                          zxp::testing::EsUpdateXml(id(71), plain, EsChecksum::Missing)));
    EXPECT_EQ(manager->ProcessUpdate(item), 0u);
    ASSERT_EQ(recorder.updates().size(), 1u);
    EXPECT_EQ(recorder.updates()[0]->messageId, id(70));
    EXPECT_NE(logged().find("Update " + id(71) + " skipped: its checksum"), std::string::npos);
}

// The enrolment answer as the server makes it: the body opens with the enrolment code and index
// the request named, and reaches the callback once, decrypted.
TEST_F(ProxyManager, InitialKeyFileEndToEnd)
{
    // The step of 7 is odd, so the byte values run through 256 different ones before they repeat;
    // 253 at index 36 is followed by 4. A body shifted by a few bytes would not compare equal.
    std::vector<std::uint8_t> body(600);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The server encrypts for K7QX-2MPL-99AZ in each case, and the client's code or the flags
    // vary. A wrong last letter fails the digest, while flag 1 with the right code is a refusal of
    // its own.
    const struct
    {
        const char* clientCode;
        std::uint8_t flags;
        std::uint32_t result;
    } cases[] = {
        {"K7QX-2MPL-99AZ", 0, 0},
        {"k7qx-2mpl-99az", 0, 0}, // the code is not case-sensitive
        {"K7QX-2MPL-99AB", 0, kEsBadDigest},
        {"K7QX-2MPL-99AZ", 1, kEsKeyFileRefused},
    };
    for (const auto& c : cases) {
        recorder = {};
        server().clear();
        const auto payload = zxp::testing::EsInitialKeyFile("K7QX-2MPL-99AZ", 3, body, c.flags);
        ASSERT_FALSE(payload.empty());
        server().script("CLIENT_GetUpdates.php", 200, answer(1, updateXml(id(52), base64(payload))));
        EXPECT_EQ(manager->GetInitialKeyFile("CompanyKey", c.clientCode, 7, 3, nullptr, &Recorder::Callback, &recorder),
                  c.result)
            << c.clientCode;
        auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request names the workstation by an id made from user 7 and index 3, the same index
        // the payload was built with.
        EXPECT_EQ(requests[0].form["WorkstationID"], EnrolmentId(7, 3));
        std::size_t perUpdate = 0;
        // Notices of other kinds may come as well, so the loop counts those of kind 1 and expects
        // one in each case, failures included.
        for (std::size_t n = 0; n < recorder.notices.size(); ++n) {
            if (recorder.notices[n].kind != 1)
                continue;
            ++perUpdate;
            EXPECT_EQ(recorder.notices[n].result, c.result) << c.clientCode;
            EXPECT_EQ(recorder.notices[n].messageId, id(52));
            // The payload comes at its full length, 1024 + 600 bytes, even when the result is an
            // error; the body is compared only after a success.
            ASSERT_EQ(recorder.payloads[n].size(), 1024 + body.size());
            if (c.result == 0) {
                EXPECT_TRUE(std::equal(body.begin(), body.end(), recorder.payloads[n].begin() + 1024));
            }
        }
        EXPECT_EQ(perUpdate, 1u) << c.clientCode;
    }
}

// The client's side of a poll: each workstation update decrypted with the workstation key and
// answered with a status reply that also marks it complete.
struct AnsweringClient
{
    // Must be set before the poll starts, because the callback sends its status reply through it
    // while the poll is still running.
    CZXPEnterpriseProxyManager* manager = nullptr;
    std::array<std::uint8_t, 32> workstationKey{};
    std::vector<std::string> handled;
    static std::uint32_t Callback(CEnterpriseProxyCallbackItem& item)
    {
        auto* self = static_cast<AnsweringClient*>(item.context);
        if (item.kind != 3)
            return 0;
        // Decryption works in place, so it is done on a copy and the item's own payload stays as
        // it came.
        std::vector<std::uint8_t> payload(item.payload.begin(), item.payload.end());
        std::uint8_t counter[32];
        // The counter is the first 16 bytes of the SHA-256 of the 36-character id. Each message
        // therefore gets its own key stream under the one workstation key.
        SHA256(reinterpret_cast<const std::uint8_t*>(item.messageId.data()), 36, counter);
        DecryptAesCtr(self->workstationKey, std::span<const std::uint8_t, 16>(counter, 16),
                      std::span(payload.data() + 153, payload.size() - 153));
        // The decrypted part opens with the message id, so a wrong key or counter shows here.
        // Returning with handled untouched leaves the update unrecorded and stops the walk.
        if (std::memcmp(payload.data() + 153, item.messageId.data(), 36) != 0)
            return kEsStopWithoutReply;
        std::uint8_t header[kReplyHeaderSize] = {};
        std::memcpy(header, item.messageId.data(), 36);
        const std::uint8_t data[3] = {1, 2, 3};
        // The reply goes out from inside the callback, before the manager learns that the update
        // was handled. The final true also marks it complete at the server, and the reply's own
        // result becomes the update's status.
        const std::uint32_t sent = self->manager->SendStatusReply(
            item.item->companyKey, 0, 0, item.messageId, 1, header, data, nullptr, nullptr, nullptr, nullptr, true);
        self->handled.push_back(item.messageId);
        item.handled = 1;
        return sent;
    }
};

TEST_F(ProxyManager, AFullPollThroughAnAuthenticatingProxy)
{
    if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    zxp::testing::Tinyproxy tinyproxy(folder, https->port());
    if (!tinyproxy.listening())
        GTEST_SKIP() << "tinyproxy did not start";
    ClientProxySettings proxy;
    proxy.flags = ClientProxySettings::kProxyInUse;
    proxy.address = u"127.0.0.1";
    proxy.port = static_cast<std::uint32_t>(tinyproxy.port());
    proxy.user = platform::toUtf16Lossy(zxp::testing::Tinyproxy::kUser);
    // The length comes from strlen, so the terminator is not part of the password.
    proxy.password = SecureBuffer(zxp::testing::Tinyproxy::kPassword, std::strlen(zxp::testing::Tinyproxy::kPassword));
    manager->SetProxySettings(&proxy);

    AnsweringClient client;
    client.manager = manager.get();
    client.workstationKey.fill(0x5A);
    const std::uint8_t command[16] = {9};
    // Encrypts with the client's own key and the id of the update, which is what the callback
    // needs to derive the same counter.
    auto update = [&](int n) {
        return base64(zxp::testing::EsWorkstationUpdate(client.workstationKey, id(n), 21, command));
    };
    // One recorded before with its reply sent, one whose checksum fails, one new.
    manager->Store().AddWorkstationUpdate(0, nullptr, id(81), 1, 0);
    manager->Store().SetStatusReply(id(81), 9, 0, 1, 1, "AAAA", 1, 0);
    server().script("CLIENT_GetWksUpdates.php", 200,
                    answer(2, updateXml(id(80), update(80), false) + updateXml(id(81), update(81)) +
                                  updateXml(id(82), update(82))));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &AnsweringClient::Callback, &client), 0u);
    // 80 fails its checksum and 81 is already recorded, so the callback handles 82 alone and the
    // server receives one status record.
    EXPECT_EQ(client.handled, std::vector<std::string>{id(82)});
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(records[0].messageId, id(82));
    // Three bytes of data follow the layout of the other replies: 238 + 3 in all, data from 237
    // on, so the last data byte is at 239.
    ASSERT_EQ(records[0].record.size(), 238u + 3);
    EXPECT_EQ(records[0].record[237 + 2], 3);
    // One request repeats the mark for 81; the other comes from the status reply for 82.
    EXPECT_EQ(server().count("CLIENT_MarkAsComplete.php"), 2u) << "the recorded one is marked complete again";
    // The log must show the retry with a user name and password, but not the password itself.
    EXPECT_NE(logged().find("Have username and/or password.  Re-try request."), std::string::npos);
    EXPECT_EQ(logged().find(zxp::testing::Tinyproxy::kPassword), std::string::npos);

    // The worker's record of the acknowledgement, as the file on disk says.
    ASSERT_TRUE(markedDone(id(82)));
    // The expression stands inside double quotes on the shell's command line, so it uses single
    // quotes itself.
    const std::string xpath = "string(//status_updates/*[@messageid='" + id(82) + "']/@marked_done)";
    const std::string commandLine =
        "xmllint --xpath \"" + xpath + "\" " + (folder / "zxploy_upd_db.xml").string() + " 2>/dev/null";
    std::string output;
    if (FILE* p = ::popen(commandLine.c_str(), "r")) {
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr)
            output += buffer;
        ::pclose(p);
    }
    // xmllint ends its output with a newline, which would spoil the comparison. The cast is needed
    // because isspace is undefined for negative char values.
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back())))
        output.pop_back();
    EXPECT_EQ(output, "1");

    client.handled.clear();
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, &AnsweringClient::Callback, &client), 0u);
    EXPECT_TRUE(client.handled.empty()) << "the second poll hands nothing over";
    // The record from the first poll is still the only one, so the second poll sent no new reply.
    EXPECT_EQ(server().statusRecords().size(), 1u);
}

TEST_F(ProxyManager, WorkerLifecycle)
{
    // Destroyed idle: the worker stops at once.
    manager.reset();
    // The switch is static and so applies to managers made later as well; it has to be off again
    // before the next one is configured.
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(true);
    CZXPEnterpriseProxyManager failing(folder / "other.xml");
    EXPECT_EQ(failing.Configure(u"127.0.0.1", u"", true, 1), kEsFailed);
    CZXPEnterpriseProxyManager::FailWorkerStartForTesting(false);

    // Destroyed with items queued behind a busy one: the queued ones are discarded.
    auto busy = std::make_unique<CZXPEnterpriseProxyManager>(folder / "busy.xml");
    ASSERT_EQ(busy->Configure(u"127.0.0.1", u"", true, 1), 0u);
    std::mutex gate;
    gate.lock();
    // Atomic because the worker thread counts while the test thread reads.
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
    // Waits until the worker has taken the first item, so that the manager is destroyed while a
    // pass is really under way.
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
    // The lock file is made beforehand, so flock(1) and the manager open the same one.
    std::ofstream(lockFile).close();
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setpgid(0, 0);
        ::execlp("flock", "flock", lockFile.c_str(), "sleep", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to about two seconds for the child to hold the lock: a probe that fails with no
    // waiting time means it does. A probe that succeeds must let go at once, or it would keep the
    // child out. Once the child holds the lock it has also moved into its own process group, which
    // the kill below addresses.
    for (int i = 0; i < 100; ++i) {
        WorkstationLock probe(lockFile);
        if (!probe.Acquire(std::chrono::milliseconds(0)))
            break;
        probe.Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // 300 ms is well below the five seconds the child sleeps, so the wait runs out while the lock
    // is still held.
    manager->SetWorkstationLock(lockFile, std::chrono::milliseconds(300));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, nullptr, nullptr), kEsWorkstationCheckSkipped);
    // The lock is asked for before the request, so a skipped check does not reach the server.
    EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), 0u);
    ::kill(-holder, SIGTERM); // flock and the sleep that holds the lock with it
    ::waitpid(holder, nullptr, 0);
    server().script("CLIENT_GetWksUpdates.php", 200, answer(2, ""));
    EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, nullptr, nullptr), 0u);
}

// A missing lock file is made, in a folder only its owner may enter, and then held: two checks
// never both pass it.
TEST_F(ProxyManager, AMissingWorkstationLockIsMadeNotSkipped)
{
    // Neither the folder "locks" nor the file exists yet; Acquire has to make both.
    const fs::path lockFile = folder / "locks" / "zxploy-workstation.lock";
    WorkstationLock first(lockFile);
    ASSERT_TRUE(first.Acquire(std::chrono::milliseconds(0)));
    struct stat st
    {};
    ASSERT_EQ(::stat(lockFile.parent_path().c_str(), &st), 0);
    // The mask drops the file type but keeps the special mode bits, so the comparison also fails
    // if one of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    WorkstationLock second(lockFile);
    // Both objects live in one process, so the lock has to keep two holders apart there too, not
    // just two processes.
    EXPECT_FALSE(second.Acquire(std::chrono::milliseconds(0)));
    first.Release();
    // An object whose attempt failed can try again, and gets the lock once the first has released
    // it.
    EXPECT_TRUE(second.Acquire(std::chrono::milliseconds(0)));
}

// A remote session takes no workstation lock: with the lock held by another session its check
// still goes to the server, where a local session's is skipped. The turn through the service is
// asked for instead of the file when there is one, and given back after the check.
TEST_F(ProxyManager, TheWorkstationLockByKindOfSession)
{
    const fs::path lockFile = folder / "held.lock";
    // Held to the end of the test, so a case that goes to the lock file is skipped at once; the
    // manager's waiting time below is 0.
    WorkstationLock held(lockFile);
    ASSERT_TRUE(held.Acquire(std::chrono::milliseconds(0)));
    int taken = 0, givenBack = 0;
    std::uint32_t turnAnswer = 0;
    struct Case
    {
        const char* name;
        bool remote;
        bool turn;
        std::uint32_t turnAnswer;
        std::uint32_t result;
        int taken, givenBack;
    };
    // A remote session asks for neither the file nor the turn, even when a turn is offered. "turn
    // taken" succeeds with the file held, which shows that the turn replaces it. A refused turn is
    // counted as asked for but is not given back.
    const Case cases[] = {
        {"remote session", true, false, 0, 0, 0, 0},
        {"local session", false, false, 0, kEsWorkstationCheckSkipped, 0, 0},
        {"remote session with a turn", true, true, 0, 0, 0, 0},
        {"turn taken", false, true, 0, 0, 1, 1},
        {"turn held elsewhere", false, true, kEsWorkstationCheckSkipped, kEsWorkstationCheckSkipped, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clear();
        server().script("CLIENT_GetWksUpdates.php", 200, answer(2, ""));
        taken = givenBack = 0;
        turnAnswer = c.turnAnswer;
        // A new manager for each case, so the probe, lock and turn set for the one before do not
        // carry over.
        manager = std::make_unique<CZXPEnterpriseProxyManager>(folder / "zxploy_upd_db.xml");
        manager->SetRemoteSessionProbe([&c] { return c.remote; });
        manager->SetWorkstationLock(lockFile, std::chrono::milliseconds(0));
        if (c.turn)
            manager->SetWorkstationTurn([&](bool take) {
                ++(take ? taken : givenBack);
                return take ? turnAnswer : 0u;
            });
        ASSERT_EQ(manager->Configure(u"127.0.0.1", u"/srv/", true, static_cast<std::uint32_t>(https->port())), 0u);
        EXPECT_EQ(manager->UsesWorkstationLock(), !c.remote);
        EXPECT_EQ(manager->GetWorkstationUpdates("CompanyKey", nullptr, nullptr, nullptr), c.result);
        // The server is asked exactly when the check succeeds; a skipped check leaves the count at
        // 0.
        EXPECT_EQ(server().count("CLIENT_GetWksUpdates.php"), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(givenBack, c.givenBack);
    }
}

} // namespace
} // namespace zxp::enterprise
