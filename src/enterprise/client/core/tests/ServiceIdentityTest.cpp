// The normal-mode identity against the real zxpsrv program, over a driver host stand-in and over
// the real driver host: the id is the host's workstation GUID, the name the machine's, and the key
// stays in the service.
#include "enterprise/client/core/Identity.h"

#include "clients/fdecontrol/FdeProtocol.h"
#include "clients/service/Client.h"
#include "clients/service/ZxpComm.h"
#include "devices/devicelink/DeviceLink.h"
#include "devices/devicelink/testing/ServiceProcess.h"
#include "services/service/tests/FakeDriver.h"
#include "testing/Unprivileged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace zxp::enterprise {
namespace {

TEST(ServiceIdentity, TheIdIsTheServicesAndTheKeyStaysThere)
{
    service::testing::FakeDriver driver;
    driver.secret.fill(0x42);
    service::testing::FakeHost host(driver);
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());

    WorkstationIdentity identity;
    ASSERT_TRUE(EstablishIdentity(identity, IdentityMode::Normal, 0, ServiceIdentityCalls()));
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t earlier = 0;
    ASSERT_EQ(ZXPCOMM_FDE_GetNewWorkstationID(guid.data(), &earlier), 0u);
    EXPECT_EQ(identity.idText, FormatWorkstationGuid(GuidFromBytes(guid), false));
    EXPECT_TRUE(identity.key.empty());
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(identity.name, std::u16string(name, name + std::strlen(name)));
}

TEST(ServiceIdentity, OverTheRealHostTheIdIsTheHostsGuidAndTheKeyIsRefusedToAUser)
{
    devicelink::testing::ServiceProcess host("zxpfde", devicelink::devicePath(fde::kPublicDeviceName));
    ASSERT_TRUE(host.running());
    devicelink::testing::ServiceProcess zxpsrv("zxpsrv", service::serviceSocketPath());
    ASSERT_TRUE(zxpsrv.running());

    // The key decrypts what the server sends this workstation: an ordinary user never gets it.
    // (First, so that the child cannot inherit a connection this process opened as root.)
    zxp::testing::grantUnprivilegedAccess(service::serviceSocketPath());
    const int asUser = zxp::testing::runUnprivileged([] {
        std::uint8_t key[64] = {};
        std::uint32_t size = sizeof key;
        const std::uint32_t answer = ZXPCOMM_FDE_GetWorkstationKey(key, &size);
        bool empty = true;
        for (const std::uint8_t b : key)
            empty = empty && b == 0;
        return answer != 0 && empty ? 0 : 1;
    });
    EXPECT_EQ(asUser, 0);

    WorkstationIdentity identity;
    ASSERT_TRUE(EstablishIdentity(identity, IdentityMode::Normal, 0, ServiceIdentityCalls()));
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t earlier = 0;
    ASSERT_EQ(ZXPCOMM_FDE_GetNewWorkstationID(guid.data(), &earlier), 0u);
    EXPECT_EQ(identity.idText, FormatWorkstationGuid(GuidFromBytes(guid), false));
    // A second start of the client takes the same identity.
    WorkstationIdentity again;
    ASSERT_TRUE(EstablishIdentity(again, IdentityMode::Normal, 0, ServiceIdentityCalls()));
    EXPECT_EQ(again.idText, identity.idText);
    EXPECT_TRUE(identity.key.empty());
}

} // namespace
} // namespace zxp::enterprise
