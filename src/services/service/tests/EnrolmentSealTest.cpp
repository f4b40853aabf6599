// An enrolment reply gets the workstation key inside the service, and only inside the record
// encrypted for the server.
#include "services/service/WorkstationUpdates.h"
#include "services/service/tests/ServiceFixture.h"

#include "enterprise/client/protocol/PayloadCrypto.h"
#include "enterprise/client/protocol/ProxyManager.h"
#include "enterprise/testing/EsPayloads.h"
#include "enterprise/testing/EsTestServer.h"
#include "platform/registry/RegistryKey.h"

#include <algorithm>
#include <cstring>

namespace zxp::service::testing {
namespace {

constexpr std::string_view kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// The base fixture's fake driver gets a workstation key of one repeated byte, which is easy to
// look for later, both in the sealed bytes and in the opened record.
class EnrolmentSealTest : public ServiceTest
{
protected:
    void SetUp() override
    {
        driver.secret.fill(0x6B);
        options.decryptedUpdates = platform::placePath(platform::Place::MachineState) / "ids";
        // The hook reads the member on each call, so a test can change the console answer between
        // two requests to the same running service.
        options.atConsole = [this](pid_t, uid_t) { return atConsole; };
    }
    void manage(std::uint32_t active)
    {
        platform::RegistryKey key;
        ASSERT_EQ(key.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\CentralCtrl"), win::ERROR_SUCCESS);
        ASSERT_EQ(key.writeDword(u"DeploymentActive", active), win::ERROR_SUCCESS);
    }
    std::optional<bool> atConsole = true;
};

TEST_F(EnrolmentSealTest, AnEnrolmentReplyGetsTheKeyOnlyInsideTheServersRecord)
{
    zxp::testing::EsTestServer server("", "");
    ASSERT_TRUE(server.serverKey().install());
    std::vector<std::uint8_t> header(enterprise::kReplyHeaderSize, 0);
    std::copy(kId.begin(), kId.end(), header.begin());
    // 67 bytes are the four of the magic, the name from 4 on, and room for the 32-byte key at 35,
    // which ends exactly at 67. The key's place is sent as zeros.
    std::vector<std::uint8_t> data(67, 0);
    const std::uint32_t magic = enterprise::kEnrolmentShortMagic;
    std::memcpy(data.data(), &magic, 4);
    std::copy_n("ws-1", 4, data.begin() + 4);
    const std::vector<std::uint8_t> plain = enterprise::BuildStatusRecord(0, header, data);

    // Sends the id and then the record, and gives back the status. The reply is unpacked only on
    // success and only when the caller wants it, so refusals can pass a null pointer.
    auto seal = [&](const Caller& caller, std::vector<std::uint8_t> record, std::vector<std::uint8_t>* sealed) {
        WireWriter w;
        w.bytes({reinterpret_cast<const std::uint8_t*>(kId.data()), kId.size()}).bytes(record);
        std::vector<std::uint8_t> out;
        const std::uint32_t st = call(caller, Op::FdeSealEnrolmentReply, std::move(w), &out);
        if (st == 0 && sealed != nullptr) {
            WireReader in(out);
            const auto bytes = in.bytes(record.size());
            sealed->assign(bytes.begin(), bytes.end());
        }
        return st;
    };
    manage(1);
    // The same caller and record are refused here and accepted below, so the console answer alone
    // makes the difference.
    atConsole = false;
    EXPECT_EQ(seal(user(), plain, nullptr), kAccessDenied);
    atConsole = true;
    std::vector<std::uint8_t> sealed;
    ASSERT_EQ(seal(user(), plain, &sealed), 0u);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), driver.secret.begin(), driver.secret.end()), sealed.end())
        << "the key never travels in clear";
    const zxp::testing::EsStatusRecord opened = server.openStatus(zxp::testing::EsBase64(sealed), std::string(kId));
    ASSERT_TRUE(opened.ok()) << opened.problem;
    ASSERT_EQ(opened.record.size(), plain.size());
    // The reply data starts at 237 in the record, so the key lies at 237 + 35 = 272, and the name
    // checked next at 237 + 4 = 241.
    EXPECT_TRUE(std::equal(driver.secret.begin(), driver.secret.end(), opened.record.begin() + 237 + 35));
    EXPECT_TRUE(std::equal(opened.record.begin() + 241, opened.record.begin() + 245, "ws-1"));

    // Any other reply data is not an enrolment reply: no key goes into it.
    std::vector<std::uint8_t> other = enterprise::BuildStatusRecord(0, header, std::vector<std::uint8_t>(67, 1));
    // This data is 67 bytes long as well, so its content and not its length is what gets it
    // refused.
    EXPECT_EQ(seal(user(), other, nullptr), kUpdateBadMessageId);
}

} // namespace
} // namespace zxp::service::testing
