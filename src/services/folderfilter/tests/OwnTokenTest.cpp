// The filter client's key work with a real token agent: the caller's logged-in token, nobody
// else's, answers the key check.
#include "clients/folderfilter/FilterDevice.h"
#include "clients/folderfilter/FilterProtocol.h"
#include "clients/zxpapi/KeyFile.h"
#include "clients/zxpapi/tests/TestAgent.h"
#include "clients/zxpapi/zxpapi.h"
#include "devices/devicelink/DeviceServer.h"
#include "services/folderfilter/FilterService.h"

#include <gtest/gtest.h>

#include <vector>

namespace zxp::folderfilter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One key-check request is sent through the filter device three times: with the token logged out,
// logged in, and with a key id that does not match. The successful answer is compared with the
// token's own encryption of the same bytes, computed directly through the client library.
TEST(FilterOwnToken, KeyCheckIsTheLoggedInTokensEncryption)
{
    zxpapi::testing::TestAgent agent;
    std::uint32_t keyId = 0;
    std::uint16_t subId = 0;
    const std::u16string password = u"folder password";
    // The ids are read back from the slot after the key is added, because the request must name
    // exactly this key.
    const std::uint32_t serial = agent.installKeyFile(password, [&](zxpapi::keyfile::Body& body) {
        ASSERT_TRUE(zxpapi::keyfile::addKey(body, 1, zxpapi::Algorithm::Aes, zxpapi::keyfile::toName(u"Drive key"), 0));
        keyId = body.slots[0].keyId;
        subId = body.slots[0].keySubId;
    });

    FilterService service;
    devicelink::DeviceServerOptions o;
    o.socketPath = devicelink::devicePath(kFilterDeviceName);
    // The session factory holds the service by reference, so the service is declared first and
    // outlives the server.
    devicelink::DeviceServer server(o, [&](const devicelink::PeerCredentials& p) { return service.makeSession(p); });
    ASSERT_TRUE(server.start());
    FilterDevice device;
    ASSERT_TRUE(device.open());

    Bytes request(512, 0);
    storeLe32(request.data() + blockoff::keyId, keyId);
    request[blockoff::subId] = static_cast<std::uint8_t>(subId);
    request[blockoff::subId + 1] = static_cast<std::uint8_t>(subId >> 8);
    // The twenty IV bytes run 1, 4, 7 up to 58, so a shifted or shortened IV would change the
    // answer.
    for (std::size_t i = 0; i < 20; ++i)
        request[blockoff::checkIv + i] = static_cast<std::uint8_t>(3 * i + 1);
    std::copy(kKeyCheckConstant.begin(), kKeyCheckConstant.end(), request.begin() + 253);

    // The ioctl writes its answer into the buffer it is given. Working on a copy keeps the
    // request's IV for the expected value below.
    Bytes b = request;
    EXPECT_FALSE(device.ioctl(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b)) << "nobody logged in";
    EXPECT_EQ(device.lastError(), FILTER_ERROR_NOT_FOUND);

    ASSERT_EQ(Zxp_LoginWithPasswordW(serial, password.data(), static_cast<std::uint32_t>(password.size())), 0u);
    std::uint32_t returned = 0;
    ASSERT_TRUE(device.ioctl(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b, &returned));
    EXPECT_EQ(returned, 512u);
    Bytes expected(kKeyCheckConstant.begin(), kKeyCheckConstant.end());
    ASSERT_EQ(Zxp_Encrypt(serial, keyId, subId, request.data() + blockoff::checkIv, 0, expected.data(), 8,
                          expected.data(), 8),
              0u);
    EXPECT_EQ(Bytes(b.begin() + 253, b.begin() + 261), expected);

    // Flipping the lowest bit always gives a different id, for example 6 becomes 7, while the sub
    // id stays the same.
    storeLe32(b.data() + blockoff::keyId, keyId ^ 1);
    EXPECT_FALSE(device.ioctl(IOCTL_ZXKPFSD_TRANSFORMKEYCHECK, b)) << "a key the token does not hold";
    EXPECT_EQ(device.lastError(), FILTER_ERROR_NOT_FOUND);
    EXPECT_EQ(Zxp_Logout(serial), 0u);
}

} // namespace
} // namespace zxp::folderfilter
