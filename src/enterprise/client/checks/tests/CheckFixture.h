/*
 * Runs real server checks and a real proxy manager against an HTTPS server on the loopback
 * address, with the user interface and the service calls replaced by recorders. A test scripts the
 * server's answer, sets the fields that the fake calls return, polls, and then reads the recorded
 * calls and the status records that the server opened. The certificates and the server are shared
 * by the suite, while manager, checks, log and recorders are new for each test. SetUp has to
 * finish before a poll, and TearDown stops the checks before the objects they use go away.
 */
#pragma once
// A client's server checks against the loopback server double over HTTPS: a fake user interface
// that records what it was asked and answers as scripted, service and token calls that record
// their arguments, and the status records the double opened with its key.
#include "base/ByteOrder.h"
#include "enterprise/client/checks/ServerChecks.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/tests/TestCertificate.h"
#include "enterprise/testing/EsPayloads.h"
#include "enterprise/testing/EsTestServer.h"
#include "platform/http/testing/TestPki.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"
#include "testing/ReadRest.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace zxp::enterprise::testing {

namespace fs = std::filesystem;

// Gives 36 characters, the length the update handlers insist on, and shows the number at both
// ends: 60 gives 0000003C-51C2-4B0E-9A3D-3F1A77C0DE3C. The last two digits repeat only the low
// byte, so 256 ends in 00, but the first eight keep ids apart.
inline std::string messageId(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08X-51C2-4B0E-9A3D-3F1A77C0DE%02X", n, n & 0xFF);
    return text;
}

// A command block: version, code, flags and the parameter area.
inline std::vector<std::uint8_t> commandBlock(std::uint32_t code, std::span<const std::uint8_t> params = {},
                                              std::uint32_t flags = 0, std::uint32_t version = 0x00010002)
{
    // Starts out zeroed, so header bytes without a store below are 0. The stored length counts the
    // parameters alone: four parameter bytes give a block of kBlockParams + 4 that says 4.
    std::vector<std::uint8_t> block(kBlockParams + params.size());
    storeLe32(block.data() + kBlockVersion, version);
    storeLe32(block.data() + kBlockCode, code);
    storeLe32(block.data() + kBlockParamLength, static_cast<std::uint32_t>(params.size()));
    storeLe32(block.data() + kBlockFlags, flags);
    std::copy(params.begin(), params.end(), block.begin() + kBlockParams);
    return block;
}

// Scripted fields are set before a poll and recorded fields read after it. The mutex is taken for
// lines and statusTexts; the other fields are plain, so a test should not touch them while the
// checks may be calling in.
class FakeUi : public CheckUi
{
public:
    std::mutex lock;
    std::vector<std::u16string> lines;
    std::vector<std::u16string> messages;
    std::vector<std::uint32_t> statusTexts;
    std::vector<std::uint32_t> errors;
    int popups = 0;
    std::uint32_t popupColour = 0;
    std::uint32_t popupText = 0;
    int logoffButton = kButtonLater;
    int logoffShown = 0;
    // Agrees by default, so an update without the force flag reaches pokeNewContents. With
    // kButtonPostpone a test gets the kPostponed path, and keyFileShown tells whether the user was
    // asked at all.
    int keyFileButton = kButtonUpdateKeyFile;
    int keyFileShown = 0;
    std::vector<std::uint64_t> warnings;
    int doneShown = 0;
    bool hiddenBySetting = false;
    // -1 means that StartCountdown was not called, which keeps a recorded period of 0
    // distinguishable.
    int countdown = -1;

    void AddLogItem(std::uint64_t, std::uint32_t, const std::u16string& text, std::uint32_t) override
    {
        std::lock_guard g(lock);
        lines.push_back(text);
    }
    void SetStatusText(std::uint32_t id) override
    {
        std::lock_guard g(lock);
        statusTexts.push_back(id);
    }
    void EnableSync(bool) override {}
    void SetProgressPos(int) override {}
    void StartCountdown(int period) override { countdown = period; }
    bool PopupHiddenBySetting() override { return hiddenBySetting; }
    void ShowActivityPopup(std::uint32_t) override { ++popups; }
    void SetPopupLine(std::uint32_t) override {}
    void FinishPopup(std::uint32_t colour, std::uint32_t text) override
    {
        popupColour = colour;
        popupText = text;
    }
    void HidePopupNow() override {}
    void MessageBox(const std::u16string& text) override { messages.push_back(text); }
    void ErrorBox(std::uint32_t id) override { errors.push_back(id); }
    int LogoffTaskDialog() override
    {
        ++logoffShown;
        return logoffButton;
    }
    int KeyFileUpdateTaskDialog() override
    {
        ++keyFileShown;
        return keyFileButton;
    }
    void CommsWarning(std::uint64_t deadline) override { warnings.push_back(deadline); }
    void CommsDone() override { ++doneShown; }
    // The enrolment's dialogs: the key-file password and the pre-boot password typed, or cancelled.
    std::string keyFilePassword = "kf-Passw0rd";
    std::string preBootPassword = "pb-Passw0rd";
    // Cancels both password dialogs; cancelPreBoot lets a test get past the key-file password and
    // stop at the second one.
    bool cancelPasswords = false;
    bool cancelPreBoot = false; // the pre-boot password dialog alone
    std::vector<std::u16string> preBootUsers;
    PasswordPolicy lastPolicy;
    std::uint32_t lastSerial = 0;
    int KeyFilePasswordDialog(std::uint32_t serial, bool, const PasswordPolicy& policy, SecureBuffer& digest) override
    {
        // Recorded before the cancel test, so a cancelled dialog still shows which policy and
        // serial it was given.
        lastPolicy = policy;
        lastSerial = serial;
        if (cancelPasswords)
            return 2;
        // The dialog hands over the SHA-1 of the typed password, 20 bytes, the size
        // pokeInitialKeyFile takes for its digests. The result is 1 for accepted and 2 for
        // cancelled, and on cancel the caller's buffer is left as it was.
        digest = SecureBuffer(20);
        SHA1(reinterpret_cast<const std::uint8_t*>(keyFilePassword.data()), keyFilePassword.size(), digest.data());
        return 1;
    }
    int PreBootPasswordDialog(const std::u16string& user, const PasswordPolicy&, SecureBuffer& password) override
    {
        preBootUsers.push_back(user);
        if (cancelPasswords || cancelPreBoot)
            return 2;
        // Unlike the key-file dialog, this one returns the password's own characters, without a
        // terminating null.
        password = SecureBuffer(preBootPassword.data(), preBootPassword.size());
        return 1;
    }
};

class CheckFixture : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test programs that run at the same time out of each other's
        // certificate folder.
        dir = fs::temp_directory_path() / ("zxploychecks-" + std::to_string(::getpid()));
        pki = std::make_unique<zxp::testing::TestPki>(dir);
        // Leaves https empty; SetUp then skips each test with the reason that pki gives.
        if (!pki->missing().empty())
            return;
        https = std::make_unique<zxp::testing::EsTestServer>(pki->file("server.pem"), pki->file("server.key"), "/srv/",
                                                             std::string(ZXP_ES_TEST_DATA) + "/server-key.pem");
        // A server that did not start is dropped, so the assertion on https in SetUp fails at once
        // and no test waits on a dead port.
        if (!https->start())
            https.reset();
    }
    static void TearDownTestSuite()
    {
        // The server goes first because its certificate and key files lie in the folder removed
        // next. The error_code overload keeps a failed removal from throwing.
        https.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp here, but TearDown still runs, which is why it tests
        // checks before using it.
        if (!pki->missing().empty())
            GTEST_SKIP() << pki->missing();
        ASSERT_TRUE(https);
        // Points the client at the test authority, without which it has no reason to accept the
        // server's certificate. Both timeout values are deleted so that settings left by an
        // earlier test do not carry over.
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
        key.writeString(u"ServerCAFile", platform::toUtf16Lossy(pki->file("ca.pem")));
        key.deleteValue(u"CommsTimeout");
        key.deleteValue(u"CommsTimeoutWarn");
        ASSERT_TRUE(serverKey.install());
        // ZENTROX_MACHINE_DIR must be set in the environment: getenv returns null otherwise, and a
        // path cannot be built from that. The test's name gives it a folder of its own for the log
        // and the update database.
        folder = fs::path(std::getenv("ZENTROX_MACHINE_DIR")) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder);
        ASSERT_TRUE(log.Open(folder / "client.log"));
        setProcessLog(&log);
        // The server outlives single tests, so scripts and records of the test before are cleared
        // away.
        server().clear();
        manager = std::make_unique<CZXPEnterpriseProxyManager>(folder / "zxploy_upd_db.xml");
        ASSERT_EQ(manager->Configure(u"127.0.0.1", u"/srv/", true, static_cast<std::uint32_t>(https->port())), 0u);
        // A lock path inside the test's own folder and a wait of zero keep tests from waiting on
        // another client's lock.
        manager->SetWorkstationLock(folder / "no-lock", std::chrono::milliseconds(0));
        app.settings.companyUid = u"CompanyKey";
        // One key serves both sides: workstationUpdate seals with it and the
        // decryptWorkstationUpdate fake opens with it. A test that changes it between the two gets
        // an unreadable region.
        workstationKey.fill(0x3C);
        // The fakes capture this, and the checks are built on app and ui, so the fixture must stay
        // in place while checks exists.
        checks = std::make_unique<ServerChecks>(app, ui, calls());
        checks->SetProxyManager(manager.get());
    }
    void TearDown() override
    {
        // Printed on failure only, while the log is still installed and the folder known.
        if (HasFailure())
            std::cerr << "client log:\n" << logged();
        // The order counts: the checks hold a pointer to the manager, so their work is joined and
        // they are destroyed before it. The process log is detached last, since stopping may still
        // write to it and log is a member about to be destroyed.
        if (checks)
            checks->StopAndJoin();
        checks.reset();
        manager.reset();
        setProcessLog(nullptr);
    }

    // Many of the fakes use the comma operator: they record the argument, then return the value
    // after the comma, 0 for success. They read the fixture's fields when called, so a test can
    // change an answer between two polls.
    CheckCalls calls()
    {
        CheckCalls c;
        // Derives the counter as the real call does, from the first 16 bytes of the id's SHA-256.
        c.decryptWorkstationUpdate = [this](std::string_view id, std::span<std::uint8_t> region) {
            std::uint8_t digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), digest);
            return DecryptAesCtr(workstationKey, std::span<const std::uint8_t, 16>(digest, 16), region);
        };
        c.systemReport = [this](std::uint32_t sections, std::uint32_t format, std::string& text) {
            // Keeps what was asked for; a user update's reply, for one, asks for sections 4095 in
            // format 0.
            reports.emplace_back(sections, format);
            text = "{\"SystemInformation\":{}}";
            return 0u;
        };
        c.serviceCloudSync = [this] { return ++syncs, 0u; };
        c.setAdminTimeStamp = [this](std::uint64_t deadline, std::uint64_t warning) {
            stamps.emplace_back(deadline, warning);
            return 0u;
        };
        c.resetSafeStart = [] { return 0u; };
        c.resumeAction = [this](std::uint32_t disk, std::uint32_t mode) {
            resumed.emplace_back(disk, mode);
            return 0u;
        };
        c.disableFullDisk = [this](std::uint32_t mode) { return disabled.push_back(mode), 0u; };
        c.checkUninstallConditions = [] { return 0u; };
        c.bootDisk = [](std::uint32_t& disk) { return disk = 0, 0u; };
        c.preCheck = [](std::uint32_t) { return 0u; };
        c.applyMachineRegistry = [this](std::string_view id) { return machineRegistry.emplace_back(id), 0u; };
        c.clearKeyFile = [this] { return ++cleared, 0u; };
        // Returns 1, not 0, unlike the recorders around it; the count is what shows that a restart
        // was asked for.
        c.reboot = [this] { return ++reboots, 1u; };
        // Both serial calls read the same field, so here the logged-in token and the current token
        // cannot differ. The default of 0 makes ProcessUserUpdate defer.
        c.loggedInSerial = [this] { return serial; };
        c.currentSerial = [this] { return serial; };
        c.unwrapKeyBlock = [this](std::uint32_t, std::span<std::uint8_t, 128> block) { return unwrap(block); };
        c.keyFileChanged = [this](std::uint32_t s) { return changedNotices.push_back(s), 0u; };
        c.pokeNewContents = [this](std::span<const std::uint8_t> image) {
            // The image is a view into the handler's payload, which is gone after the call, so its
            // bytes are copied.
            poked.assign(image.begin(), image.end());
            return 0u;
        };
        c.changeKeyFilePassword = [this](std::uint32_t) { return passwordChange; };
        c.logout = [this](std::uint32_t s) { return loggedOut.push_back(s), 0u; };
        c.userList = [](FdeUserListBuffer&) { return 0u; };
        c.probe = [] { return 0u; };
        c.attachKeyFile = [] { return 0u; };
        c.detachKeyFile = [] { return 0u; };
        c.tokenSetUp = [](std::uint32_t) { return false; };
        c.tokenLoggedIn = [](std::uint32_t) { return false; };
        c.pokeInitialKeyFile = [this](std::span<const std::uint8_t, 20> current, std::span<const std::uint8_t, 20> next,
                                      std::span<std::uint8_t> image) {
            installed = {std::vector<std::uint8_t>(current.begin(), current.end()),
                         std::vector<std::uint8_t>(next.begin(), next.end()),
                         std::vector<std::uint8_t>(image.begin(), image.end())};
            return 0u;
        };
        c.updateAutoLogin = [](std::uint32_t, const std::uint8_t*) { return 0u; };
        c.enableAutoLogin = [](bool) { return true; };
        c.writeRecoveryData = [this](std::u16string_view, std::string_view password) {
            recoveryPassword = std::string(password);
            return true;
        };
        c.convertAuto = [this](std::span<std::uint8_t, 216> request) {
            convertRequest.assign(request.begin(), request.end());
            return 0u;
        };
        c.userName = [this]() -> std::optional<std::string> { return sessionUser; };
        c.computerName = [] { return std::string("ws-7.corp.example"); };
        c.fileTimeNow = [this] { return fileTime; };
        c.tickMs = [this] { return tick; };
        c.seconds = [this] { return clock; };
        return c;
    }
    // The user's key-file's key pair; no key pair means every unwrap fails.
    std::uint32_t unwrap(std::span<std::uint8_t, 128> block)
    {
        // The two failure values differ, so a log tells a missing key pair from a block that would
        // not decrypt.
        if (userKey == nullptr)
            return 0xC01C0001;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(userKey, nullptr);
        std::uint8_t plain[128] = {};
        std::size_t length = sizeof plain;
        // The chain stops at the first failure, so a null context is not used. A 128-byte block
        // means a 1024-bit RSA key, where PKCS #1 v1.5 padding leaves at most 117 bytes of
        // content; the region key, at 42 to 73 of the first block, fits.
        const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, plain, &length, block.data(), block.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok)
            return 0xC01C0002;
        // The plain text is shorter than the block. Clearing first leaves zeros after it, not
        // remains of the cipher text, and a failed decryption returns before this and leaves the
        // block untouched.
        std::fill(block.begin(), block.end(), 0);
        std::copy(plain, plain + length, block.begin());
        return 0;
    }

    // Scripts one answer with these updates (message id, payload) for the endpoint.
    void scriptUpdates(const std::string& endpoint, int type,
                       const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& updates)
    {
        std::string xml;
        for (const auto& [id, payload] : updates)
            xml += zxp::testing::EsUpdateXml(id, zxp::testing::EsBase64(payload));
        server().script(endpoint, 200, zxp::testing::EsAnswerXml(type, xml));
    }
    std::vector<std::uint8_t> workstationUpdate(const std::string& id, std::span<const std::uint8_t> block,
                                                std::uint32_t type = kUpdateEsCommand)
    {
        return zxp::testing::EsWorkstationUpdate(workstationKey, id, type, block);
    }
    // One poll of the workstation's updates with the checks' callback.
    std::uint32_t pollWorkstation(std::uint64_t flags = kCheckWorkstation)
    {
        // Stored in the member because the manager gets its address: it stays valid after this
        // function returns, until the next poll replaces it.
        context = ServerChecks::Context{flags, nullptr, checks.get()};
        return manager->GetWorkstationUpdates("CompanyKey", nullptr, &ServerChecks::EPMCallback, &context);
    }
    std::uint32_t pollUser(std::uint64_t flags = kCheckUser)
    {
        context = ServerChecks::Context{flags, nullptr, checks.get()};
        return manager->GetUpdatesForUser("CompanyKey", 7, nullptr, &ServerChecks::EPMCallback, &context);
    }
    std::string logged() const
    {
        std::ifstream in(folder / "client.log", std::ios::binary);
        return zxp::testing::readRest(in);
    }
    // What the server sends for an enrolment code: record flags at 12, the policy at 208 and 212, and
    // the user's key-file as the server issues it (one key and the key pair that user updates are
    // sealed for, kept in issuedKeyPair; sealed under the code's value; serial kIssuedSerial).
    static constexpr std::uint32_t kIssuedSerial = 0x80004321;
    // The assertions return from this helper only, not from the test that calls it. After a
    // failure nothing is scripted, and the test runs on unless it checks for that.
    void scriptInitialKeyFile(const char* code, std::uint32_t flags, std::uint32_t policyFlags = 0,
                              std::uint32_t minimum = 0)
    {
        const auto secret = InitialKeyFileSecret(code);
        // The SHA-1 of the code's secret is the 20-byte value the key-file is sealed under, so the
        // client can open it only with the same code.
        std::array<std::uint8_t, 20> value{};
        SHA1(secret.data(), secret.size(), value.data());
        zxpapi::keyfile::Body keys;
        ASSERT_TRUE(
            zxpapi::keyfile::addKey(keys, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"company key"), 0));
        ASSERT_TRUE(zxpapi::keyfile::makeKeyPair(keys));
        // Takes just the first keyPairSize bytes, as the key pair's length is kept apart from its
        // storage. A test can load userKey from this copy to open updates sealed for the issued
        // key-file.
        issuedKeyPair.assign(keys.keyPair.begin(), keys.keyPair.begin() + keys.keyPairSize);
        body = zxp::testing::EsIssuedTokenKeyFile(value, keys, kIssuedSerial, 1000);
        ASSERT_FALSE(body.empty());
        auto payload = zxp::testing::EsInitialKeyFile(code, 2, body);
        ASSERT_FALSE(payload.empty());
        // Written over the finished payload: its own total size at 8, then the fields the test
        // chooses. The size is taken after the payload is built, so it counts the key-file too.
        storeLe32(payload.data() + 8, static_cast<std::uint32_t>(payload.size()));
        storeLe32(payload.data() + 12, flags);
        storeLe32(payload.data() + 208, policyFlags);
        storeLe32(payload.data() + 212, minimum);
        server().script(
            "CLIENT_GetUpdates.php", 200,
            zxp::testing::EsAnswerXml(1, zxp::testing::EsUpdateXml(messageId(60), zxp::testing::EsBase64(payload))));
    }

    static zxp::testing::EsTestServer& server() { return *https; }

    // Fields of an opened status record: the header at 153, the reply data at 237.
    static std::uint32_t category(const zxp::testing::EsStatusRecord& r) { return loadLe32(r.record.data() + 189); }
    // The header repeats the 36 id characters first, so the category is at 153 + 36 = 189, and the
    // command and the status follow in steps of four, at 193 and 197.
    static std::uint32_t command(const zxp::testing::EsStatusRecord& r) { return loadLe32(r.record.data() + 193); }
    static std::uint32_t status(const zxp::testing::EsStatusRecord& r) { return loadLe32(r.record.data() + 197); }
    // The header is 85 bytes, so it ends at 153 + 85 = 238, one past where the data starts. A
    // record of 262 bytes gives 262 - 238 = 24 data bytes, the length of the scripted report. The
    // record must have at least 238 bytes, or the subtraction wraps.
    static std::span<const std::uint8_t> data(const zxp::testing::EsStatusRecord& r)
    {
        // The record's last byte is the header's, overlapped by the data.
        return std::span(r.record).subspan(237, r.record.size() - 238);
    }

    // Static, since SetUpTestSuite fills these once for the suite; a test that changes them
    // changes them for the tests after it.
    static inline fs::path dir;
    static inline std::unique_ptr<zxp::testing::TestPki> pki;
    static inline std::unique_ptr<zxp::testing::EsTestServer> https;
    TestServerKey serverKey;
    fs::path folder;
    CDeployLog log;
    ClientState app;
    FakeUi ui;
    std::array<std::uint8_t, 32> workstationKey{};
    std::unique_ptr<CZXPEnterpriseProxyManager> manager;
    std::unique_ptr<ServerChecks> checks;
    ServerChecks::Context context;

    // The recorders are declared after checks and would be destroyed before it. TearDown therefore
    // resets checks itself, while the fields its calls write to still exist.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
    int syncs = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resumed;
    std::vector<std::uint32_t> disabled;
    std::vector<std::string> machineRegistry;
    int cleared = 0;
    int reboots = 0;
    std::uint32_t serial = 0;
    // The fixture neither creates nor frees this key: the test that sets it keeps ownership and
    // must hold it until the polls are done.
    EVP_PKEY* userKey = nullptr;
    std::vector<std::uint32_t> changedNotices;
    std::vector<std::uint8_t> poked;
    // 0 means the user changed the password. 0x401C000A stands for cancelled and should lead to an
    // entry in loggedOut; other values come back as the command's status.
    std::uint32_t passwordChange = 0;
    std::vector<std::uint32_t> loggedOut;
    struct Installed
    {
        std::vector<std::uint8_t> current, next, image;
    } installed;
    std::string recoveryPassword;
    std::vector<std::uint8_t> convertRequest;
    std::vector<std::uint8_t> body;          // the key-file of scriptInitialKeyFile
    std::vector<std::uint8_t> issuedKeyPair; // its RSA key pair, PKCS#8 DER
    std::optional<std::string> sessionUser = std::string("jo");
    // The three clocks stand still until a test moves them, which makes deadlines repeatable. They
    // are independent: moving tick by 5000 does not move clock by 5, so a test that needs both
    // must set both.
    std::uint64_t fileTime = 133000000000000000ULL;
    std::uint64_t tick = 1000000;
    std::int64_t clock = 100000;
};

} // namespace zxp::enterprise::testing
