/*
 * Checks how the client's settings are read from the registry: which values are required, which
 * fall back to defaults, and which types and lengths are accepted. The fixture writes the smallest
 * central key that reads successfully and replaces the outside sources with lambdas that look at
 * its fields. A test changes one value or field, reads again and compares, so stored values carry
 * over from step to step within a test. The later tests cover the smaller readers that go to the
 * registry without those sources.
 */
#include "enterprise/client/core/ClientSettings.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "platform/Environment.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace zxp::enterprise {
namespace {

using platform::RegistryKey;

// Gives the raw bytes of a registry string, low byte first. Leaving out the terminator makes a
// malformed value that writeString is not asked to produce.
std::vector<std::uint8_t> utf16(std::u16string_view text, bool terminator = true)
{
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminator)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Company id and server are both required for a successful read, so SetUp stores them. The lambdas
// capture the fixture and not copies of its fields, which lets a test change profile or
// identityResult between two reads.
class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(central.create(win::HKEY_LOCAL_MACHINE, kCentralCtrlKey), win::ERROR_SUCCESS);
        ASSERT_EQ(central.writeString(u"DeploymentCompanyUID", u"company-1"), win::ERROR_SUCCESS);
        ASSERT_EQ(central.writeString(u"Server", u"es.example.test"), win::ERROR_SUCCESS);
        // Builds a text that shows which id was asked for: 7 gives "default 7", while 10 gives
        // "default :" because the colon follows 9 in the character table.
        sources.loadString = [](std::uint32_t id) { return u"default " + std::u16string(1, char16_t(u'0' + id)); };
        // Each read adds the mode it asked for, so modes becomes a history in call order.
        sources.establishIdentity = [this](IdentityMode mode, std::uint32_t) {
            modes.push_back(mode);
            return identityResult;
        };
        sources.remoteSession = [] { return false; };
        sources.profileType = [this](std::uint32_t& type) {
            type = profile;
            return profileKnown;
        };
    }

    // Returns the settings even when the read is expected to fail, so that a test can see what was
    // filled in anyway.
    EnterpriseSettings read(bool expect = true)
    {
        EnterpriseSettings s;
        EXPECT_EQ(ReadEnterpriseSettings(s, sources), expect);
        return s;
    }

    RegistryKey central;
    SettingsSources sources;
    std::vector<IdentityMode> modes;
    bool identityResult = true;
    std::uint32_t profile = 0;
    bool profileKnown = true;
};

TEST_F(SettingsTest, ServerTextSplitsIntoHostAndPath)
{
    // The text is cut at the first slash, and a path that does not end in a slash gets one:
    // "zentrox" becomes "zentrox/". With nothing after the slash the path is "/" alone, and
    // without a slash it stays empty.
    const std::tuple<std::u16string, std::u16string, std::u16string> cases[] = {
        {u"es.example.test", u"es.example.test", u""},
        {u"es.example.test/zentrox", u"es.example.test", u"zentrox/"},
        {u"es.example.test/", u"es.example.test", u"/"},
        {u"es.example.test/a/b/", u"es.example.test", u"a/b/"},
    };
    for (const auto& [text, host, path] : cases) {
        ASSERT_EQ(central.writeString(u"Server", text), win::ERROR_SUCCESS);
        const EnterpriseSettings s = read();
        EXPECT_EQ(s.server, host);
        EXPECT_EQ(s.serverPath, path);
    }
}

TEST_F(SettingsTest, InvalidTextsRefuseTheStart)
{
    // Odd byte count, no terminator, wrong type, over 260 characters: each one counts as missing.
    const std::vector<std::pair<win::DWORD, std::vector<std::uint8_t>>> bad = {
        {win::REG_SZ, {'e', 0, 's', 0, 0}},
        {win::REG_SZ, utf16(u"es", false)},
        {win::REG_BINARY, utf16(u"es")},
        {win::REG_SZ, utf16(std::u16string(261, u'e'))},
    };
    for (const char16_t* name : {u"Server", u"DeploymentCompanyUID"}) {
        for (const auto& [type, bytes] : bad) {
            ASSERT_EQ(central.writeValue(name, type, bytes), win::ERROR_SUCCESS);
            read(false);
        }
        // 260 characters is the longest text accepted, and REG_EXPAND_SZ serves as well as REG_SZ.
        // This also leaves a good value behind, so that failures in the next round come from the
        // other name alone.
        ASSERT_EQ(central.writeValue(name, win::REG_EXPAND_SZ, utf16(std::u16string(260, u'e'))), win::ERROR_SUCCESS);
        read(true);
    }
    central.close();
    RegistryKey root;
    ASSERT_EQ(root.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client"), win::ERROR_SUCCESS);
    ASSERT_EQ(root.deleteTree(u"CentralCtrl"), win::ERROR_SUCCESS);
    // With the whole key gone the settings cannot be read and deployment is inactive, yet full
    // disk use is allowed. An existing key without Flags gives the opposite answer.
    read(false);
    EXPECT_FALSE(ReadDeploymentActive());
    EXPECT_EQ(CheckFullDiskAllowed(), 0u);
}

TEST_F(SettingsTest, NumbersTakeTheirDefaultsUnlessStoredAsDwords)
{
    EnterpriseSettings s = read();
    EXPECT_EQ(s.port, 0u);
    EXPECT_FALSE(s.secure);
    EXPECT_FALSE(s.commsExpiry);
    EXPECT_EQ(s.commsExpiryAction, 1u);
    EXPECT_EQ(s.commsExpiryWarnDays, 27u);
    EXPECT_EQ(s.checkPeriodMins, 60u);

    // Stored as a string, so it is ignored and the default of false stays; the other values here
    // are proper DWORDs.
    ASSERT_EQ(central.writeString(u"Secure", u"1"), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"Port", 8443), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentExpiry_Action", 4), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentPeriod_Mins", 15), win::ERROR_SUCCESS);
    s = read();
    EXPECT_FALSE(s.secure);
    EXPECT_EQ(s.port, 8443u);
    EXPECT_EQ(s.commsExpiryAction, 1u); // ignored without the days
    EXPECT_EQ(s.checkPeriodMins, 15u);

    // Any value other than zero turns it on, not just 1.
    ASSERT_EQ(central.writeDword(u"Secure", 2), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentExpiry_Days", 30), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeDword(u"DeploymentExpiryWarningPeriod_Days", 5), win::ERROR_SUCCESS);
    s = read();
    EXPECT_TRUE(s.secure);
    EXPECT_TRUE(s.commsExpiry);
    EXPECT_EQ(s.commsExpiryDays, 30u);
    EXPECT_EQ(s.commsExpiryAction, 4u);
    EXPECT_EQ(s.commsExpiryWarnDays, 5u);

    // The days are still stored, so the action falls back to 1 purely because of its type.
    ASSERT_EQ(central.writeString(u"DeploymentExpiry_Action", u"4"), win::ERROR_SUCCESS);
    EXPECT_EQ(read().commsExpiryAction, 1u);
}

TEST_F(SettingsTest, MessagesTakeEscapesOrTheirDefaults)
{
    // The stored text holds backslash sequences, not real control characters. A doubled backslash
    // is not an escape of its own: in the last three characters the first backslash stays and the
    // rest, backslash and n, becomes a line break.
    ASSERT_EQ(central.writeString(u"DeploymentCustomCommsTimeoutWarningMsg", u"a\\nb\\tc \\\"q\\\" \\\\n"),
              win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeString(u"DeploymentCustomCommsTimeoutMsg", u"real\nbreak"), win::ERROR_SUCCESS);
    // An empty text is a valid choice and does not bring back the default.
    ASSERT_EQ(central.writeString(u"DeploymentCustomKeyFilePostponeMsg", u""), win::ERROR_SUCCESS);
    EnterpriseSettings s = read();
    EXPECT_EQ(s.commsTimeoutWarnMsg, u"a\nb\tc \"q\" \\\n");
    EXPECT_EQ(s.commsTimeoutMsg, u"real\nbreak");
    EXPECT_EQ(s.keyFilePostponeMsg, u"");

    // Three ways to lose a custom text: wrong type, too many characters at 513, and no value at
    // all.
    ASSERT_EQ(central.writeDword(u"DeploymentCustomCommsTimeoutWarningMsg", 1), win::ERROR_SUCCESS);
    ASSERT_EQ(central.writeString(u"DeploymentCustomCommsTimeoutMsg", std::u16string(513, u'x')), win::ERROR_SUCCESS);
    ASSERT_EQ(central.deleteValue(u"DeploymentCustomKeyFilePostponeMsg"), win::ERROR_SUCCESS);
    s = read();
    EXPECT_EQ(s.commsTimeoutWarnMsg, u"default 7");
    EXPECT_EQ(s.commsTimeoutMsg, u"default 8");
    EXPECT_EQ(s.keyFilePostponeMsg, u"default :"); // string 10
}

// Each read below adds one entry to modes, and the list at the end must match them in order.
// Without forced roaming the mode is Normal. With it, a purely mandatory profile gives the
// alternative mode, and adding the roaming bit takes that back.
TEST_F(SettingsTest, RoamingModeAndTheProfileChooseTheIdentityMode)
{
    read();
    ASSERT_EQ(central.writeDword(u"ForceRoamingMode", 1), win::ERROR_SUCCESS);
    read();
    profile = kProfileMandatory;
    read();
    profile = kProfileMandatory | kProfileRoaming;
    read();
    profile = kProfileRoaming;
    // These flags turn a roaming profile to the alternative mode. They stay stored for the next
    // reads, where an unknown profile still gives the protected mode.
    ASSERT_EQ(central.writeDword(u"AppCompatFlags", 0x11), win::ERROR_SUCCESS);
    read();
    profileKnown = false;
    read();
    // A failed identity still reads the rest, and fails the whole.
    identityResult = false;
    EXPECT_EQ(read(false).server, u"es.example.test");
    const std::vector<IdentityMode> want = {
        IdentityMode::Normal,
        IdentityMode::RemoteDesktopProtected,
        IdentityMode::RemoteDesktopAlternative,
        IdentityMode::RemoteDesktopProtected,
        IdentityMode::RemoteDesktopAlternative,
        IdentityMode::RemoteDesktopProtected,
        IdentityMode::RemoteDesktopProtected,
    };
    EXPECT_EQ(modes, want);

    // A string does not count as the forcing value, so the answer comes from the remote session
    // query alone.
    ASSERT_EQ(central.writeString(u"ForceRoamingMode", u"1"), win::ERROR_SUCCESS);
    EXPECT_FALSE(IsRoamingMode([] { return false; }));
    EXPECT_TRUE(IsRoamingMode([] { return true; }));
}

// Full disk use is refused unless the value clearly permits it: a missing value, the string "0"
// and 3, which has bit 0 set, all refuse, while 2 passes because only bit 1 is set.
TEST_F(SettingsTest, FullDiskStartNeedsADwordFlagsWithBitZeroClear)
{
    EXPECT_EQ(CheckFullDiskAllowed(), kFullDiskNotAllowed);
    ASSERT_EQ(central.writeString(u"Flags", u"0"), win::ERROR_SUCCESS);
    EXPECT_EQ(CheckFullDiskAllowed(), kFullDiskNotAllowed);
    ASSERT_EQ(central.writeDword(u"Flags", 3), win::ERROR_SUCCESS);
    EXPECT_EQ(CheckFullDiskAllowed(), kFullDiskNotAllowed);
    ASSERT_EQ(central.writeDword(u"Flags", 2), win::ERROR_SUCCESS);
    EXPECT_EQ(CheckFullDiskAllowed(), 0u);
}

TEST_F(SettingsTest, DeploymentActiveAndHideActivityPopupReadFourBytesOfAnyType)
{
    EXPECT_FALSE(ReadDeploymentActive());
    // The bytes are read low byte first, so 1, 0, 0, 0 is the number 1 although the type is
    // binary.
    ASSERT_EQ(central.writeValue(u"DeploymentActive", win::REG_BINARY, std::vector<std::uint8_t>{1, 0, 0, 0}),
              win::ERROR_SUCCESS);
    EXPECT_TRUE(ReadDeploymentActive());
    ASSERT_EQ(central.writeDword(u"DeploymentActive", 0), win::ERROR_SUCCESS);
    EXPECT_FALSE(ReadDeploymentActive());

    EXPECT_FALSE(ReadHideActivityPopup());
    // Without HKCU's key the choice is not stored.
    EXPECT_FALSE(WriteHideActivityPopup(true));
    // The machine's value is used as long as the user has none.
    ASSERT_EQ(central.writeDword(u"HideActivityPopup", 1), win::ERROR_SUCCESS);
    EXPECT_TRUE(ReadHideActivityPopup());
    RegistryKey user;
    ASSERT_EQ(user.create(win::HKEY_CURRENT_USER, kCentralCtrlKey), win::ERROR_SUCCESS);
    EXPECT_TRUE(WriteHideActivityPopup(false));
    EXPECT_FALSE(ReadHideActivityPopup()); // the user's value wins
}

TEST_F(SettingsTest, PolicyWordsAndTheLogPath)
{
    // Without the key the words read as zero, and so does a single word that is missing, as
    // config2 shows later.
    EXPECT_EQ(ReadPolicyWords().config1, 0u);
    RegistryKey policy;
    ASSERT_EQ(policy.create(win::HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Policy"), win::ERROR_SUCCESS);
    ASSERT_EQ(policy.writeDword(u"PolicyConfig1", 0x11), win::ERROR_SUCCESS);
    ASSERT_EQ(policy.writeDword(u"UseWindowsPassword", 1), win::ERROR_SUCCESS);
    const PolicyWords words = ReadPolicyWords();
    EXPECT_EQ(words.config1, 0x11u);
    EXPECT_EQ(words.config2, 0u);
    EXPECT_EQ(words.useWindowsPassword, 1u);

    const std::filesystem::path log = GetLogFilePath();
    EXPECT_EQ(log, platform::placePath(platform::Place::UserState) / "Zenkey" / "Zentrox+" / "zxploy2.log");
    struct stat st
    {};
    // The directory must exist once the path has been asked for, and be open to its owner only.
    // The mask drops the file type bits from the mode.
    ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace zxp::enterprise
