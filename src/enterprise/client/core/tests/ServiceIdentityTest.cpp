// The normal-mode identity against the real zxpsrv program and a driver host stand-in: the id is
// the service's workstation GUID, the name the host's, and the key stays in the service.
#include "enterprise/client/core/Identity.h"

#include "outside/devicelink/testing/ServiceProcess.h"
#include "outside/service/Client.h"
#include "outside/service/ZxpComm.h"
#include "outside/service/tests/FakeDriver.h"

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

} // namespace
} // namespace zxp::enterprise
