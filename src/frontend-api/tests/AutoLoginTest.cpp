/*
 * Exercises the stored automatic login: a serial and a 20-byte credential are sealed into a
 * registry value, and a later call opens the record and logs in to the token with it. Storing and
 * enabling are separate steps, and both must have happened before a login works. The record has
 * two forms, one sealed by the user's data protection and one by the crypto-core device, chosen by
 * a machine setting. The tests go through the exported calls and read the registry beside them to
 * see what was really written.
 */
#include "FeApiTestSupport.h"

#include "clients/cryptcore/CryptCoreEngine.h"
#include "devices/devicelink/DeviceServer.h"
#include "frontend-api/AutoLogin.h"
#include "frontend-api/CryptCoreClient.h"
#include "frontend-api/Library.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/protect/Protect.h"

#include <memory>

namespace zxp::feapi::testing {
namespace {

// Twenty different, rising bytes, so that finding this run inside a stored blob could hardly be
// chance.
constexpr std::uint8_t kCredential[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class AutoLogin : public FeApiTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the token entries changed here belong to it. The
        // reset makes the library start afresh within the test's own settings.
        FeApiTest::SetUp();
        Library::resetForTesting();
        // The key-files the stored records name; a stored credential opens them as it is.
        for (std::uint32_t serial : {0x4242u, 0x77u})
            tokens.tokens[serial].password.reset();
    }
    void TearDown() override
    {
        // Undone in reverse: the library is reset while the server still runs, then the server
        // stops, then the base fixture goes. m_server is null in tests that did not call
        // startDevice.
        Library::resetForTesting();
        if (m_server)
            m_server->stop();
        FeApiTest::TearDown();
    }
    // The crypto-core device, served in this process; the library connects on its next start.
    void startDevice()
    {
        devicelink::DeviceServerOptions o;
        o.socketPath = devicelink::devicePath(cryptcore::kCryptCoreDeviceName);
        m_server = std::make_unique<devicelink::DeviceServer>(o, cryptcore::makeCryptCoreSession);
        // The server must be listening before the reset, because the library looks for the device
        // when instance() next builds it; the last check proves that it found it.
        ASSERT_TRUE(m_server->start());
        Library::resetForTesting();
        ASSERT_NE(Library::instance().cryptCore(), nullptr);
    }
    // Reads the stored value directly, not through the library. A missing key counts as no blob.
    std::optional<std::vector<std::uint8_t>> blob()
    {
        platform::RegistryKey k;
        if (k.open(HKEY_CURRENT_USER, reg::kSoftware) != win::ERROR_SUCCESS)
            return std::nullopt;
        return k.readBinary(u"wlcblob");
    }
    std::optional<std::uint32_t> mode() { return reg::readDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_mode"); }

    std::unique_ptr<devicelink::DeviceServer> m_server;
};

TEST_F(AutoLogin, RecordRoundTripsThroughDataProtection)
{
    ASSERT_EQ(ZxpFEApi_AutoLogin_UpdateEx(0x4242, kCredential, 1), 0u);
    EXPECT_EQ(mode(), 1u);
    const auto stored = blob();
    ASSERT_TRUE(stored);
    // Neither the digest nor the serial shows in the stored blob.
    EXPECT_EQ(std::search(stored->begin(), stored->end(), std::begin(kCredential), std::end(kCredential)),
              stored->end());
    std::uint32_t serial = 0;
    // A stored record alone is not used: wlcblb_opt must have its lowest bit set, which Enable
    // does in the next step.
    EXPECT_EQ(ZxpFEApi_AutoLogin(&serial), code::NotFound); // not enabled yet
    ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(TRUE), TRUE);
    ASSERT_EQ(ZxpFEApi_AutoLogin(&serial), 0u);
    EXPECT_EQ(serial, 0x4242u);
    ASSERT_EQ(tokens.logins.size(), 1u);
    EXPECT_EQ(tokens.logins[0].first, 0x4242u);
    EXPECT_TRUE(std::equal(std::begin(kCredential), std::end(kCredential), tokens.logins[0].second.begin()));

    // A second store has fresh random bytes.
    ASSERT_EQ(ZxpFEApi_AutoLogin_Update(0x4242, kCredential), 0u);
    // Serial and credential are the same as before, so only the sealing can make the blobs differ.
    // Update stores mode 0, where UpdateEx above was given 1.
    EXPECT_NE(blob(), stored);
    EXPECT_EQ(mode(), 0u);

    // The token's own refusal comes back unchanged, and the caller's serial is left at 0 when the
    // login fails.
    tokens.tokens[0x4242].loginAnswer = code::Refused;
    serial = 0;
    EXPECT_EQ(ZxpFEApi_AutoLogin(&serial), code::Refused);
    EXPECT_EQ(serial, 0u);
}

TEST_F(AutoLogin, ARecordOfAnotherSizeIsNoRecord)
{
    // Properly sealed, so unsealing succeeds and only the length of 48 bytes can be at fault. The
    // three raw bytes further down fail earlier, as they are no sealed data.
    std::vector<std::uint8_t> short48(48, 7), sealed;
    ASSERT_EQ(platform::protectData(short48, platform::ProtectScope::User, sealed), win::ERROR_SUCCESS);
    setValue(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblob", win::REG_BINARY, sealed);
    // Enabled by hand; otherwise the call would end with NotFound before it looked at the record.
    setDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt", 1);
    EXPECT_EQ(ZxpFEApi_AutoLogin(nullptr), 0x20000000u | static_cast<std::uint32_t>(win::ERROR_INVALID_DATA));
    setValue(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblob", win::REG_BINARY, {1, 2, 3});
    EXPECT_NE(ZxpFEApi_AutoLogin(nullptr), 0u);
    EXPECT_TRUE(tokens.logins.empty());
}

TEST_F(AutoLogin, OptionsEnableAndRemove)
{
    EXPECT_EQ(ZxpFEApi_AutoLogin_Enable(FALSE), FALSE); // nothing to disable: nothing written
    EXPECT_FALSE(reg::readDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt"));
    // Values the call would not produce itself: options keeps 99 when the setting is missing,
    // while present is written.
    std::uint32_t options = 99;
    BOOL present = TRUE;
    EXPECT_EQ(ZxpFEApi_AutoLogin_IsEnabled(&options, &present), FALSE);
    EXPECT_EQ(present, FALSE);
    EXPECT_EQ(options, 99u);

    // 6 has the lowest bit clear. Enabling gives 6 | 1 = 7, and disabling brings back 6, so the
    // other option bits survive. Disabling also deletes the stored record.
    setDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt", 6);
    ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(TRUE), TRUE);
    EXPECT_EQ(ZxpFEApi_AutoLogin_IsEnabled(&options, &present), TRUE);
    EXPECT_EQ(options, 7u);
    ASSERT_EQ(ZxpFEApi_AutoLogin_UpdateEx(1, kCredential, 0), 0u);
    ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(FALSE), TRUE);
    EXPECT_EQ(reg::readDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt"), 6u);
    EXPECT_FALSE(blob());

    BOOL ticked = TRUE;
    EXPECT_EQ(ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&ticked), TRUE); // unmanaged: always offered
    EXPECT_EQ(ticked, FALSE);
    ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(TRUE), TRUE);
    EXPECT_EQ(ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&ticked), TRUE);
    EXPECT_EQ(ticked, TRUE);
    // On a managed machine without PolicyConfigOptions the option is not offered, and ticked keeps
    // its 5. With the value 8 it is offered again, and ticked is written as FALSE.
    managed();
    ticked = 5;
    EXPECT_EQ(ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&ticked), FALSE);
    EXPECT_EQ(ticked, 5);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfigOptions", 8);
    EXPECT_EQ(ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(&ticked), TRUE);
    EXPECT_EQ(ticked, FALSE);

    EXPECT_EQ(ZxpFEApi_AutoLogin_Remove(), 0u);
    EXPECT_FALSE(reg::readDword(HKEY_CURRENT_USER, reg::kSoftware, u"wlcblb_opt"));
    // With the settings cleared there is nothing to remove, and the call says so with an error
    // instead of 0.
    clearSettings();
    EXPECT_EQ(ZxpFEApi_AutoLogin_Remove(), static_cast<std::uint32_t>(win::ERROR_FILE_NOT_FOUND));
}

TEST_F(AutoLogin, DeviceFormWithoutTheDeviceChangesNothing)
{
    ASSERT_EQ(ZxpFEApi_AutoLogin_UpdateEx(1, kCredential, 1), 0u);
    const auto before = blob();
    // Switches storing to the device form while no device is served. The failed store was given
    // mode 0, so a mode still at 1 shows that neither value was touched.
    setDword(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", 1);
    EXPECT_EQ(ZxpFEApi_UseAlternateStorageMechanism(), TRUE);
    EXPECT_EQ(ZxpFEApi_AutoLogin_UpdateEx(2, kCredential, 0), codes::cryptcore::NoSession);
    EXPECT_EQ(blob(), before);
    EXPECT_EQ(mode(), 1u);
    std::uint8_t data[4] = {};
    EXPECT_FALSE(transformWithKey(data, kCredential));
}

TEST_F(AutoLogin, DeviceFormWithTheWorkstationKey)
{
    startDevice();
    setDword(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", 1);
    // The enterprise client's workstation key in device form: tag, then the key wrapped with the pair.
    std::vector<std::uint8_t> wrapped(32);
    for (std::size_t i = 0; i < 32; ++i)
        wrapped[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Works in place: the plain key 0xA0 to 0xBF becomes the bytes that readWorkstationKey must
    // turn back into that key.
    ASSERT_EQ(unwrapWithWorkstationPair(wrapped), 0u);
    // Four tag bytes and 32 key bytes make 36. The first broken value below is one byte short, the
    // second has a wrong tag and only two bytes after it.
    std::vector<std::uint8_t> value = {0x1E, 0xEB, 0xFE, 0x15};
    value.insert(value.end(), wrapped.begin(), wrapped.end());

    // Without the key (or with a broken one) nothing is stored.
    EXPECT_EQ(ZxpFEApi_AutoLogin_UpdateEx(3, kCredential, 0), code::GeneralFailure);
    EXPECT_FALSE(blob());
    for (auto broken :
         {std::vector<std::uint8_t>(value.begin(), value.end() - 1), std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2}}) {
        setValue(HKEY_CURRENT_USER, reg::kCentralCtrl, u"RoamingWSKey", win::REG_BINARY, broken);
        SecureBuffer key;
        EXPECT_EQ(readWorkstationKey(key), code::GeneralFailure);
    }
    setValue(HKEY_CURRENT_USER, reg::kCentralCtrl, u"RoamingWSKey", win::REG_BINARY, value);
    SecureBuffer key;
    ASSERT_EQ(readWorkstationKey(key), 0u);
    EXPECT_EQ(key[0], 0xA0);
    EXPECT_EQ(key[31], 0xA0 + 31);

    // 0x77 is one of the serials that SetUp prepared, so the login further down can open its token
    // with the stored credential.
    ASSERT_EQ(ZxpFEApi_AutoLogin_UpdateEx(0x77, kCredential, 0), 0u);
    ASSERT_EQ(blob()->size(), kAutoLoginRecordSize);
    ASSERT_EQ(ZxpFEApi_AutoLogin_Enable(TRUE), TRUE);
    std::uint32_t serial = 0;
    ASSERT_EQ(ZxpFEApi_AutoLogin(&serial), 0u);
    EXPECT_EQ(serial, 0x77u);
    ASSERT_EQ(tokens.logins.size(), 1u);
    EXPECT_TRUE(std::equal(std::begin(kCredential), std::end(kCredential), tokens.logins[0].second.begin()));

    // A record stored one way is not replayed the other way.
    setDword(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"AppCompatFlags", 0);
    EXPECT_NE(ZxpFEApi_AutoLogin(&serial), 0u);
    EXPECT_EQ(tokens.logins.size(), 1u);
}

} // namespace
} // namespace zxp::feapi::testing
