// The enrolment end to end, as a workstation that the automatic start encrypted with a fixed login
// goes through it: the loopback server double, a real zxpsrv over a real driver host on an MBR
// image, and the session user's own token agent. The client's calls are the system's own: the
// probe, the key-file token, the system report, the recovery data file and the conversion. So
// the server's key-file really becomes the user's, opening with the password typed, the fixed login
// in slot 0 really becomes the generated administrator, and the user gets a pre-boot account with
// a recovery companion, each opening with the password the server received.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include "TestAgent.h"
#include "clients/service/ServiceProtocol.h"
#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "enterprise/client/core/TokenList.h"
#include "enterprise/testing/EsServerKey.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/Environment.h"
#include "platform/registry/Hive.h"
#include "services/service/tests/ServedImage.h"
#include "testing/ReadRest.h"

#include <json/json.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zxp::enterprise::testing {
namespace {

using devicelink::testing::eventually;
using devicelink::testing::ServiceProcess;
using service::testing::ServedMbrImage;

constexpr char kCode[] = "K7QX-2MPL-99AZ";

struct ListedUser
{
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t companion = 0;
};

std::vector<ListedUser> preBootUsers()
{
    std::vector<std::uint8_t> list(12 + 58 * 254);
    std::uint32_t size = static_cast<std::uint32_t>(list.size());
    std::vector<ListedUser> out;
    if (ZXPCOMM_FDE_GetUserList(list.data(), &size) != 0)
        return out;
    for (std::uint32_t i = 0; i < loadLe32(list.data() + 8); ++i) {
        const std::uint8_t* e = list.data() + 12 + 58 * i;
        if (loadLe32(e) != 0)
            out.push_back(
                {std::string(reinterpret_cast<const char*>(e + 4), strnlen(reinterpret_cast<const char*>(e + 4), 20)),
                 loadLe32(e + 32), e[52]});
    }
    return out;
}

zxpapi::Digest digestOf(std::string_view password)
{
    zxpapi::Digest d{};
    SHA1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), d.data());
    return d;
}

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return zxp::testing::readRest(in);
}

Json::Value parsed(std::string_view text)
{
    Json::Value doc;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in{std::string(text)};
    return Json::parseFromStream(reader, in, &doc, &errors) ? doc : Json::Value();
}

class ServedEnrolment : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string why;
        const ServedMbrImage::Ready ready = m_served.start(why);
        if (ready == ServedMbrImage::Ready::Skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(ready, ServedMbrImage::Ready::Yes) << why;
        ASSERT_TRUE(m_served.placeLoaderImage(platform::placePath(platform::Place::MachineState) / "zxpcore"));
        m_esp = m_served.folder / "esp";
        fs::create_directories(m_esp / "EFI" / "Zentrox");
        m_service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (m_served.folder / "no-firmware").string(), "--esp",
                                     m_esp.string()});
        ASSERT_TRUE(m_service->running());
        platform::RegistryKey managed;
        ASSERT_EQ(managed.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
        ASSERT_EQ(managed.writeDword(u"DeploymentActive", 1), win::ERROR_SUCCESS);
        std::uint32_t disk = 1;
        std::uint8_t identity[16] = {};
        ASSERT_TRUE(eventually([&] {
            return ZXPCOMM_FDE_GetBootDisk(&disk) == 0 && ZXPCOMM_FDE_GetNewWorkstationID(identity, nullptr) == 0;
        })) << "see "
            << m_served.log();

        // The automatic start: a fixed login in slot 0, the data partition encrypted.
        ASSERT_EQ(ZXPCOMM_FDE_StartAutoEncryption(0, ServedMbrImage::kDataBit, 1, 0x80, 65), 0u)
            << "see " << m_served.log();
        ASSERT_TRUE(eventually([] {
            std::uint64_t done = 0, total = 0;
            std::uint8_t state = 1, second = 0;
            return ZXPCOMM_FDE_QueryProgressEx(0, &done, &total, &state, &second) == 0 && state != 1;
        }));

        // The user's own agent, with the key-file the user had before, logged in; the client follows
        // the library's token events as its window does.
        m_agent.start({});
        m_oldSerial = m_agent.installKeyFile(u"the old password");
        ASSERT_EQ(Zxp_EnableKeyFileTokenA(nullptr), 0u);
        zxpapi::Digest old{};
        ASSERT_TRUE(zxpapi::passwordDigest(u"the old password", old));
        ASSERT_EQ(Zxp_Login(m_oldSerial, old.data()), 0u);
        app.tokens = std::make_unique<TokenList>();
        app.tokens->Enumerate();
        app.tokens->SelectCurrent();
        ASSERT_EQ(Zxp_AddTokenEventCallback(&ServedEnrolment::tokenEvent, this), 0u);
        m_events = true;

        app.uefi = true; // the recovery data file goes to the partition too
        app.identity.idText = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301";
        CheckCalls c = SystemCheckCalls(app);
        c.convertAuto = [this, convert = c.convertAuto](std::span<std::uint8_t, 216> request) {
            convertRequest.assign(request.begin(), request.end());
            return convert(request);
        };
        checks->StopAndJoin();
        checks = std::make_unique<ServerChecks>(app, ui, c);
        checks->SetProxyManager(manager.get());
        // As the program's window sets it up: the service puts its workstation key into the reply.
        manager->SetEnrolmentSealer([](std::vector<std::uint8_t>& record, std::string_view messageId) {
            const std::string id(messageId);
            return ZXPCOMM_FDE_SealEnrolmentReply(id.c_str(), record.data(), static_cast<std::uint32_t>(record.size()));
        });
    }
    void TearDown() override
    {
        if (m_events)
            Zxp_RemoveTokenEventCallback(&ServedEnrolment::tokenEvent, this);
        platform::RegistryKey managed;
        if (managed.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) == win::ERROR_SUCCESS)
            managed.writeDword(u"DeploymentActive", 0);
        CheckFixture::TearDown();
        m_service.reset();
    }
    static void tokenEvent(std::uint32_t serial, std::uint32_t event, void* self)
    {
        static_cast<ServedEnrolment*>(self)->app.tokens->OnEvent(serial, event);
    }

    // First, so that the places it makes are the ones the service, the host and the client use.
    zxpapi::testing::TestAgent m_agent;
    ServedMbrImage m_served;
    std::unique_ptr<ServiceProcess> m_service;
    fs::path m_esp;
    std::uint32_t m_oldSerial = 0;
    bool m_events = false;
};

TEST_F(ServedEnrolment, TheKeyFileIsTheUsersAndTheFixedLoginBecomesTheServersAdministratorUserAndRecovery)
{
    ASSERT_FALSE(preBootUsers().empty());
    EXPECT_EQ(preBootUsers()[0].type, 7u) << "the automatic start's fixed login";

    scriptInitialKeyFile(kCode, 0x4); // the server asks for the report
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u) << logged();
    EXPECT_EQ(server().probes(), 1u) << "the server was probed first";
    EXPECT_TRUE(checks->ConversionRequired());

    // The server's key-file is the user's now, in place of the old one, and opens with the password
    // typed into the dialog only.
    EXPECT_EQ(ui.lastSerial, kIssuedSerial);
    ASSERT_TRUE(eventually([this] { return app.tokens->CurrentSerial() == kIssuedSerial; }));
    EXPECT_NE(Zxp_IsTokenLoggedIn(m_oldSerial), 0u) << "the old key-file was logged out and replaced";
    const zxpapi::Digest enrolmentValue = [] {
        const auto secret = InitialKeyFileSecret(kCode);
        return digestOf({reinterpret_cast<const char*>(secret.data()), secret.size()});
    }();
    EXPECT_NE(Zxp_Login(kIssuedSerial, enrolmentValue.data()), 0u) << "the code's value no longer opens it";
    ASSERT_EQ(Zxp_Login(kIssuedSerial, digestOf(ui.keyFilePassword).data()), 0u);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(kIssuedSerial), 0u);
    std::uint32_t keys = 0;
    EXPECT_EQ(Zxp_GetNumEncryptionKeys(kIssuedSerial, &keys), 0u);

    // The server's reply: the 85-byte header of an enrolment, and the report with the three
    // generated or chosen passwords in its user data.
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(records[0].replyStatus, 3u);
    EXPECT_EQ(category(records[0]), 3u);
    EXPECT_EQ(command(records[0]), 18u);
    EXPECT_EQ(status(records[0]), 0u);
    const auto reply = data(records[0]);
    ASSERT_GT(reply.size(), 720u);
    EXPECT_EQ(loadLe32(reply.data()), kEnrolmentReplyMagic);
    const Json::Value report = parsed(reinterpret_cast<const char*>(reply.data() + 719));
    const Json::Value& fde = report["SystemInformation"]["ZXPInformation"]["FDE"];
    EXPECT_EQ(fde["AutoConvert"].asUInt(), 0u);
    const Json::Value& users = fde["UserData"]["Users"];
    ASSERT_EQ(fde["UserData"]["UserCount"].asUInt(), 3u) << report;
    const std::string admin = users[0]["auth"].asString();
    const std::string recovery = users[1]["auth"].asString();
    const std::string user = users[2]["auth"].asString();
    ASSERT_EQ(admin.size(), 8u) << report;
    ASSERT_GE(recovery.size(), 8u) << report;
    EXPECT_EQ(user, ui.preBootPassword);

    // The pre-boot side: the administrator in slot 0, the session's user with a companion, each
    // opening with the password the server got (a change to the same password needs the current one).
    const auto listed = preBootUsers();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "admin");
    EXPECT_EQ(listed[0].type, 0u);
    EXPECT_EQ(users[0]["Name"].asString(), "admin");
    const std::string sessionName = users[2]["Name"].asString();
    const auto named = std::find_if(listed.begin(), listed.end(),
                                    [&sessionName](const ListedUser& u) { return u.name == sessionName; });
    ASSERT_NE(named, listed.end()) << report;
    EXPECT_NE(named->companion, 255u);
    const std::string companion = users[1]["Name"].asString();
    const std::u16string adminText = platform::toUtf16Lossy(admin);
    const std::u16string userText = platform::toUtf16Lossy(user);
    const std::u16string recoveryText = platform::toUtf16Lossy(recovery);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"admin", adminText.c_str(), adminText.c_str(), 1), 0u);
    EXPECT_EQ(
        ZXPCOMM_FDE_ChangePassword(platform::toUtf16Lossy(sessionName).c_str(), userText.c_str(), userText.c_str(), 1),
        0u);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(platform::toUtf16Lossy(companion).c_str(), recoveryText.c_str(),
                                         recoveryText.c_str(), 1),
              0u)
        << companion;
    EXPECT_NE(ZXPCOMM_FDE_ChangePassword(u"admin", userText.c_str(), userText.c_str(), 1), 0u);

    // The recovery data file: kept by the service and copied to the partition, both 0600; it
    // carries the administrator password for the server's key and its CRC.
    const fs::path kept = platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt";
    const fs::path copied = m_esp / "EFI" / "Zentrox" / "fdeconvert.txt";
    for (const fs::path& file : {kept, copied}) {
        struct stat st
        {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    const std::string text = fileText(kept);
    EXPECT_EQ(fileText(copied), text);
    const std::vector<std::uint8_t> json = zxp::testing::EsUnbase64(text);
    const Json::Value recoveryData = parsed({reinterpret_cast<const char*>(json.data()), json.size()});
    EXPECT_EQ(recoveryData["WorkstationID"].asString(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    const std::vector<std::uint8_t> opened =
        serverKey.decrypt(zxp::testing::EsUnbase64(recoveryData["Key"].asString()));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), admin);
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(admin.data()), static_cast<uInt>(admin.size())));
    EXPECT_EQ(recoveryData["CRC"].asUInt(), ~crc) << "a CRC-32 without its final inversion";

    // No password in the client's log.
    const std::string clientLog = logged();
    for (const std::string& secret : {admin, recovery, user, ui.keyFilePassword})
        EXPECT_EQ(clientLog.find(secret), std::string::npos);
}

TEST_F(ServedEnrolment, TheEnrolledWorkstationAnswersItsWorkstationAndUserUpdates)
{
    scriptInitialKeyFile(kCode, 0); // the short record
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u) << logged();
    auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    ASSERT_EQ(data(records[0]).size(), 67u);
    // The workstation key zxpsrv put into the record: the server seals its commands with it.
    std::copy_n(data(records[0]).begin() + 35, workstationKey.size(), workstationKey.begin());
    EXPECT_NE(workstationKey, (std::array<std::uint8_t, 32>{}));
    ASSERT_TRUE(eventually([this] { return app.tokens->CurrentSerial() == kIssuedSerial; }));
    ASSERT_EQ(Zxp_Login(kIssuedSerial, digestOf(ui.keyFilePassword).data()), 0u);

    // A workstation command, opened by zxpsrv and answered.
    server().clear();
    scriptUpdates("CLIENT_GetWksUpdates.php", 2, {{messageId(1), workstationUpdate(messageId(1), commandBlock(10))}});
    ASSERT_EQ(pollWorkstation(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(command(records[0]), 10u);
    EXPECT_EQ(status(records[0]), 0u) << logged();
    EXPECT_EQ(data(records[0]).size(), 4096u);

    // A key-file update for the user: its key blocks opened by the user's agent with the key-file's
    // key pair, the new contents installed in the logged-in key-file, whose password stays.
    const std::uint8_t* der = issuedKeyPair.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(
        d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(issuedKeyPair.size())), EVP_PKEY_free);
    ASSERT_NE(pair, nullptr);
    zxpapi::keyfile::Body next;
    next.slotCount = 12;
    ASSERT_TRUE(zxpapi::keyfile::addKey(next, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"new key"), 0));
    const SecureBuffer contents = zxp::testing::EsKeyFileContents(next);
    std::uint32_t keySlots = 0;
    ASSERT_EQ(Zxp_GetNumEncryptionKeys(kIssuedSerial, &keySlots), 0u);
    EXPECT_EQ(keySlots, zxpapi::keyfile::kDefaultSlotCount);
    server().clear();
    scriptUpdates("CLIENT_GetUpdates.php", 2,
                  {{messageId(2),
                    zxp::testing::EsKeyFileUpdate(pair.get(), messageId(2), 0, {contents.data(), contents.size()})}});
    ASSERT_EQ(pollUser(), 0u);
    records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(command(records[0]), 19u);
    EXPECT_EQ(status(records[0]), 0u) << logged();
    EXPECT_EQ(ui.keyFileShown, 1);
    ASSERT_EQ(Zxp_GetNumEncryptionKeys(kIssuedSerial, &keySlots), 0u);
    EXPECT_EQ(keySlots, 12u);
    ASSERT_EQ(Zxp_Logout(kIssuedSerial), 0u);
    EXPECT_EQ(Zxp_Login(kIssuedSerial, digestOf(ui.keyFilePassword).data()), 0u);
}

TEST_F(ServedEnrolment, OnceTheContactDeadlinePassedActionFourRemovesTheImagesAccounts)
{
    scriptInitialKeyFile(kCode, 0);
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u) << logged();
    ASSERT_EQ(preBootUsers().size(), 3u);

    // The administrator's deadline has passed and the server cannot be reached.
    platform::RegistryKey central;
    ASSERT_EQ(central.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey, win::KEY_READ | win::KEY_SET_VALUE),
              win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeQword(u"CommsTimeout", platform::registry::fileTimeNow() - 1), win::ERROR_SUCCESS);
    app.settings.commsExpiryAction = 4;
    server().script("CLIENT_GetWksUpdates.php", 500, "");
    ASSERT_EQ(checks->HandleCheckTimeout(kCheckWorkstation | kCheckUser | kCheckPopup), 0u);
    ASSERT_TRUE(eventually([this] { return !checks->CheckRunning(); }));
    checks->StopAndJoin();
    EXPECT_EQ(ui.doneShown, 1);
    EXPECT_TRUE(preBootUsers().empty()) << "every pre-boot account is gone";
    EXPECT_NE(logged().find("Disabling full-disk accounts : 00000000"), std::string::npos) << logged();
}

// The same client without a service or a driver host (no root needed): only the key-file side.
class AgentEnrolment : public CheckFixture
{
protected:
    void SetUp() override
    {
        CheckFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_agent.start({});
        CheckCalls c = SystemCheckCalls(app);
        c.checkUninstallConditions = [] { return 0u; }; // no full-disk encryption here
        checks->StopAndJoin();
        checks = std::make_unique<ServerChecks>(app, ui, c);
        checks->SetProxyManager(manager.get());
    }
    zxpapi::testing::TestAgent m_agent;
};

TEST_F(AgentEnrolment, WithTheSessionsLoginTheKeyFileOpensByAutoLoginAlone)
{
    // The key-file follows the desktop login: no dialog, a password no one knows kept as the
    // auto-login credential of the issued key-file's serial, and auto-login on as the policy says.
    app.policy.useWindowsPassword = 1;
    app.policy.configOptions = 0x08 | 0x10;
    scriptInitialKeyFile(kCode, 0);
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u) << logged();
    EXPECT_EQ(ui.lastSerial, 0u) << "no password dialog";
    EXPECT_NE(Zxp_IsTokenLoggedIn(kIssuedSerial), 0u);
    std::uint32_t loggedIn = 0;
    ASSERT_EQ(ZxpFEApi_AutoLogin(&loggedIn), 0u);
    EXPECT_EQ(loggedIn, kIssuedSerial);
    EXPECT_EQ(Zxp_IsTokenLoggedIn(kIssuedSerial), 0u);
}

} // namespace
} // namespace zxp::enterprise::testing
