// The enrolment of a workstation that the automatic start encrypted with a fixed login, against
// the loopback server double and a real zxpsrv over a real driver host on an MBR image: the
// client's full-disk calls are the system's own (the pre-boot user list, the recovery data file,
// the conversion), so the fixed login in slot 0 really becomes the generated administrator and the
// user gets a pre-boot account with a recovery companion.
#include "enterprise/client/checks/tests/CheckFixture.h"

#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/ServiceProtocol.h"
#include "outside/service/ZxpComm.h"
#include "outside/service/tests/ServedImage.h"
#include "platform/Environment.h"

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
        m_service = std::make_unique<ServiceProcess>(
            "zxpsrv", service::serviceSocketPath(),
            std::vector<std::string>{"--firmware-dir", (m_served.folder / "no-firmware").string()});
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

        // The client's full-disk calls are the system's; the token's stay the fixture's.
        const CheckCalls system = SystemCheckCalls(app);
        CheckCalls c = calls();
        c.checkUninstallConditions = system.checkUninstallConditions;
        c.userList = system.userList;
        c.writeRecoveryData = [this, write = system.writeRecoveryData](std::u16string_view id,
                                                                       std::string_view password) {
            recoveryPassword = std::string(password);
            return write(id, password);
        };
        c.convertAuto = [this, convert = system.convertAuto](std::span<std::uint8_t, 216> request) {
            convertRequest.assign(request.begin(), request.end());
            return convert(request);
        };
        checks->StopAndJoin();
        checks = std::make_unique<ServerChecks>(app, ui, c);
        checks->SetProxyManager(manager.get());
    }
    void TearDown() override
    {
        platform::RegistryKey managed;
        if (managed.open(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey) == win::ERROR_SUCCESS)
            managed.writeDword(u"DeploymentActive", 0);
        CheckFixture::TearDown();
        m_service.reset();
    }

    ServedMbrImage m_served;
    std::unique_ptr<ServiceProcess> m_service;
};

TEST_F(ServedEnrolment, AFixedLoginBecomesTheGeneratedAdministratorAndTheUserGetsAnAccount)
{
    ASSERT_FALSE(preBootUsers().empty());
    EXPECT_EQ(preBootUsers()[0].type, 7u) << "the automatic start's fixed login";

    scriptInitialKeyFile(kCode, 0); // the short reply: no report asked for
    ASSERT_EQ(checks->StartEnrolment(kCode, 7, 2), 0u);
    EXPECT_TRUE(checks->ConversionRequired());
    ASSERT_EQ(convertRequest.size(), 216u);
    ASSERT_EQ(recoveryPassword.size(), 8u);

    // The pre-boot side now: the generated administrator in slot 0, the session's user with a
    // companion; each opens with its password (a change to the same password needs the current one).
    const auto users = preBootUsers();
    ASSERT_GE(users.size(), 3u);
    EXPECT_EQ(users[0].name, "admin");
    EXPECT_EQ(users[0].type, 0u);
    const auto jo = std::find_if(users.begin(), users.end(), [](const ListedUser& u) { return u.name == "jo"; });
    ASSERT_NE(jo, users.end());
    EXPECT_NE(jo->companion, 255u);
    const std::u16string admin = platform::toUtf16Lossy(recoveryPassword);
    const std::u16string user = platform::toUtf16Lossy(ui.preBootPassword);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"admin", admin.c_str(), admin.c_str(), 1), 0u);
    EXPECT_EQ(ZXPCOMM_FDE_ChangePassword(u"jo", user.c_str(), user.c_str(), 1), 0u);
    EXPECT_NE(ZXPCOMM_FDE_ChangePassword(u"jo", u"not it", u"not it", 1), 0u);

    // The recovery data file the service keeps, and the server's reply with the conversion's result.
    EXPECT_TRUE(fs::exists(platform::placePath(platform::Place::MachineState) / "Zentrox+" / "fdeconvert.txt"));
    const auto records = server().statusRecords();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].ok()) << records[0].problem;
    EXPECT_EQ(status(records[0]), 0u);
}

} // namespace
} // namespace zxp::enterprise::testing
