#include "enterprise/client/core/Identity.h"

#include "clients/cryptcore/CryptCoreEngine.h"
#include "devices/devicelink/DeviceServer.h"
#include "enterprise/client/helpers/CryptCoreSession.h"
#include "enterprise/client/protocol/DeployLog.h"
#include "platform/Environment.h"
#include "platform/sys/Random.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zxp::enterprise {
namespace {

using platform::RegistryKey;

class IdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logPath = platform::placePath(platform::Place::UserState) / "identity.log";
        ASSERT_TRUE(log.Open(logPath));
        setProcessLog(&log);
        userKey().deleteValue(u"RoamingWSKey");
        userKey().deleteValue(u"RoamingWSId");
        calls.hostName = [] { return std::optional<std::u16string>(u"host-1"); };
        calls.workstationKeyAvailable = [] { return 0u; };
        calls.newWorkstationId = [](std::array<std::uint8_t, 16>& id) {
            for (std::size_t i = 0; i < id.size(); ++i)
                id[i] = static_cast<std::uint8_t>(0xA0 + i);
            return 0u;
        };
    }
    void TearDown() override
    {
        setProcessLog(nullptr);
        CryptCoreShutdown();
        server.reset();
    }
    // The log's text since the last call.
    std::string newLines()
    {
        std::ifstream in(logPath);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str().substr(seen);
        seen += text.size();
        return text;
    }
    void serveCryptCore()
    {
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
        server = std::make_unique<devicelink::DeviceServer>(o, cryptcore::makeCryptCoreSession);
        ASSERT_TRUE(server->start());
        ASSERT_EQ(CryptCoreStartup(), 0u);
    }
    static RegistryKey userKey()
    {
        RegistryKey key;
        EXPECT_EQ(key.create(win::HKEY_CURRENT_USER, kCentralCtrlKey), win::ERROR_SUCCESS);
        return key;
    }

    std::filesystem::path logPath;
    CDeployLog log;
    std::size_t seen = 0;
    IdentityCalls calls;
    std::unique_ptr<devicelink::DeviceServer> server;
};

TEST_F(IdentityTest, NormalModeTakesTheServicesIdAndTheHostName)
{
    WorkstationIdentity id;
    ASSERT_TRUE(EstablishIdentity(id, IdentityMode::Normal, 0, calls));
    EXPECT_EQ(id.idText, u"A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF");
    EXPECT_EQ(id.name, u"host-1");
    EXPECT_TRUE(id.key.empty()) << "the key stays in the service";

    calls.workstationKeyAvailable = [] { return 0xC0010001u; };
    EXPECT_FALSE(EstablishIdentity(id, IdentityMode::Normal, 0, calls));
    EXPECT_NE(newLines().find("Failed to Get Wortstation Key (c0010001)"), std::string::npos);
    calls.hostName = [] { return std::optional<std::u16string>(); };
    calls.workstationKeyAvailable = [] { return 0u; };
    EXPECT_FALSE(EstablishIdentity(id, IdentityMode::Normal, 0, calls));
    EXPECT_NE(newLines().find("Failed to Get Computer Name"), std::string::npos);
}

TEST_F(IdentityTest, RemoteSessionsCreateTheirValuesOnceAndReadThemAfter)
{
    WorkstationIdentity first;
    ASSERT_TRUE(EstablishIdentity(first, IdentityMode::RemoteDesktopProtected, kProfileRoaming, calls));
    std::string lines = newLines();
    EXPECT_NE(lines.find("Set new RoamingWSKey"), std::string::npos);
    EXPECT_NE(lines.find("Set new RoamingWSId"), std::string::npos);
    EXPECT_NE(lines.find("Host Computer Name: host-1"), std::string::npos);
    ASSERT_EQ(first.key.size(), 32u);
    // The name is "TS_" and the id text's last twelve digits; the variant byte is 010xxxxx.
    EXPECT_EQ(first.name, u"TS_" + first.idText.substr(24));
    EXPECT_GE(first.id.data4[0], 0x40);
    EXPECT_LE(first.id.data4[0], 0x5F);
    EXPECT_EQ(first.id.data3 >> 12, 4);

    WorkstationIdentity second;
    ASSERT_TRUE(EstablishIdentity(second, IdentityMode::RemoteDesktopProtected, kProfileRoaming, calls));
    lines = newLines();
    EXPECT_EQ(lines.find("Set new"), std::string::npos);
    EXPECT_EQ(second.idText, first.idText);
    EXPECT_TRUE(std::equal(first.key.data(), first.key.data() + 32, second.key.data()));

    // Nothing of the key is stored in clear.
    const std::optional<std::vector<std::uint8_t>> stored = userKey().readBinary(u"RoamingWSKey");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::search(stored->begin(), stored->end(), first.key.data(), first.key.data() + 32), stored->end());
}

TEST_F(IdentityTest, AValueOfTheWrongSizeIsReplaced)
{
    RegistryKey key = userKey();
    const std::array<std::uint8_t, 20> longId{};
    ASSERT_TRUE(SetProtectedRegValue(true, key, u"RoamingWSId", longId));
    std::array<std::uint8_t, 16> id{};
    EXPECT_FALSE(GetProtectedRegValue(true, key, u"RoamingWSId", id));
    EXPECT_NE(newLines().find("Size Mismatch"), std::string::npos);

    WorkstationIdentity identity;
    ASSERT_TRUE(EstablishIdentity(identity, IdentityMode::RemoteDesktopProtected, 0, calls));
    EXPECT_NE(newLines().find("Set new RoamingWSId"), std::string::npos);
    EXPECT_TRUE(GetProtectedRegValue(true, key, u"RoamingWSId", id));

    // A blob of another type, or sealed for another name, does not open either.
    ASSERT_EQ(key.writeString(u"RoamingWSKey", u"text"), win::ERROR_SUCCESS);
    std::array<std::uint8_t, 32> wsKey{};
    EXPECT_FALSE(GetProtectedRegValue(true, key, u"RoamingWSKey", wsKey));
}

TEST_F(IdentityTest, TheAlternativeFormatGoesThroughTheCryptCoreDevice)
{
    RegistryKey key = userKey();
    std::array<std::uint8_t, 16> id{};
    id.fill(0x42);
    // Without the device's session nothing is written, never the value in clear.
    EXPECT_FALSE(SetProtectedRegValue(false, key, u"RoamingWSId", id));
    EXPECT_FALSE(key.readBinary(u"RoamingWSId"));

    serveCryptCore();
    ASSERT_TRUE(SetProtectedRegValue(false, key, u"RoamingWSId", id));
    const std::optional<std::vector<std::uint8_t>> stored = key.readBinary(u"RoamingWSId");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 20u);
    EXPECT_EQ((std::vector<std::uint8_t>(stored->begin(), stored->begin() + 4)),
              (std::vector<std::uint8_t>{0x1E, 0xEB, 0xFE, 0x15}));
    EXPECT_NE(std::vector<std::uint8_t>(stored->begin() + 4, stored->end()), std::vector<std::uint8_t>(16, 0x42));
    std::array<std::uint8_t, 16> back{};
    ASSERT_TRUE(GetProtectedRegValue(false, key, u"RoamingWSId", back));
    EXPECT_EQ(back, id);

    // Read as data protection: the tag is noticed and the value does not open.
    EXPECT_FALSE(GetProtectedRegValue(true, key, u"RoamingWSId", back));
    EXPECT_NE(newLines().find("shouldnt be"), std::string::npos);

    // A stored value longer than the caller's buffer counts as missing, and the identity replaces it.
    std::vector<std::uint8_t> longer = *stored;
    longer.resize(4 + 64, 0x33);
    ASSERT_EQ(key.writeBinary(u"RoamingWSId", longer), win::ERROR_SUCCESS);
    EXPECT_FALSE(GetProtectedRegValue(false, key, u"RoamingWSId", back));
    WorkstationIdentity identity;
    ASSERT_TRUE(EstablishIdentity(identity, IdentityMode::RemoteDesktopAlternative, kProfileMandatory, calls));
    EXPECT_EQ(key.readBinary(u"RoamingWSId")->size(), 20u);
    WorkstationIdentity again;
    ASSERT_TRUE(EstablishIdentity(again, IdentityMode::RemoteDesktopAlternative, kProfileMandatory, calls));
    EXPECT_EQ(again.idText, identity.idText);
}

TEST_F(IdentityTest, AFailingRandomSourceCreatesNothing)
{
    platform::FailRandomForTesting failing;
    WorkstationIdentity identity;
    EXPECT_FALSE(EstablishIdentity(identity, IdentityMode::RemoteDesktopProtected, 0, calls));
    EXPECT_FALSE(userKey().readBinary(u"RoamingWSKey"));
    EXPECT_FALSE(userKey().readBinary(u"RoamingWSId"));
}

} // namespace
} // namespace zxp::enterprise
