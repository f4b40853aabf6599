// The updater's settings and its postponement arithmetic on a clock the test moves. The test main
// gives every test fresh machine and user hives.
#include "updater/core/Settings.h"
#include "platform/registry/RegistryKey.h"

#include <gtest/gtest.h>

namespace zxp::updater {
namespace {

using platform::RegistryKey;
// Used under both roots: the machine's key holds the installed version, the user's key the
// postponement and skip values.
constexpr std::u16string_view kClient = u"Software\\Zentrox\\Client";
constexpr std::u16string_view kPolicy = u"Software\\Zentrox\\Client\\Policy";
constexpr std::u16string_view kCentral = u"Software\\Zentrox\\Client\\CentralCtrl";
// An arbitrary fixed time in FILETIME units, so expected values can be computed exactly.
constexpr std::uint64_t kNow = 133'000'000'000'000'000ull;

// Creates the key or opens an existing one. A failure is recorded but does not stop the test.
RegistryKey key(win::HKEY root, std::u16string_view path)
{
    RegistryKey k;
    EXPECT_EQ(k.create(root, path), win::ERROR_SUCCESS);
    return k;
}

class UpdaterSettingsTest : public ::testing::Test
{
protected:
    // Removes the Zentrox tree from both hives, since the tests write to the machine's and the
    // user's.
    void TearDown() override
    {
        RegistryKey root;
        if (root.open(win::HKEY_LOCAL_MACHINE, u"Software", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)root.deleteTree(u"Zentrox");
        if (root.open(win::HKEY_CURRENT_USER, u"Software", win::KEY_ALL_ACCESS) == win::ERROR_SUCCESS)
            (void)root.deleteTree(u"Zentrox");
    }
    // Gives nothing both when the key is missing and when the value is, so an EXPECT_FALSE on it
    // means that no such value is stored.
    std::optional<std::uint64_t> userQword(std::u16string_view name)
    {
        RegistryKey k;
        if (k.open(win::HKEY_CURRENT_USER, kClient) != win::ERROR_SUCCESS)
            return std::nullopt;
        return k.readQword(name);
    }
    std::uint64_t now = kNow;
    // Reads the member at each call, so changing now moves the time for a Postponement that
    // already exists.
    Postponement::Clock clock = [this] { return now; };
};

TEST_F(UpdaterSettingsTest, DefaultsAndPolicy)
{
    UpdaterSettings s;
    ReadUpdaterSettings(s);
    EXPECT_FALSE(s.managed);
    EXPECT_TRUE(s.allowed);
    EXPECT_EQ(s.baseUrl, kDefaultUpdateUrl);
    EXPECT_TRUE(s.baseUrl.starts_with("https://"));
    EXPECT_EQ(s.periodMinutes, 1440u);
    EXPECT_FALSE(s.maxPostponeOn);

    const RegistryKey client = key(win::HKEY_LOCAL_MACHINE, kClient);
    client.writeDword(u"InstallVersion", 0x00040001);
    client.writeDword(u"InstallBugFix", 7);
    // Written as an expandable string to show that this type is accepted as well as REG_SZ.
    client.writeString(u"InstallLanguage", u"2057", win::REG_EXPAND_SZ);
    const RegistryKey policy = key(win::HKEY_LOCAL_MACHINE, kPolicy);
    policy.writeDword(u"UpdaterPeriod_Mins", 0); // 0 keeps the default
    // Setting this value is enough to turn maxPostponeOn on; no separate switch is written.
    policy.writeDword(u"MaxPostpone_Mins", 90);
    policy.writeDword(u"UpdaterMaxInstallVersion", 0x00050000);
    policy.writeString(u"UpdaterURL", u"https://updates.example.test/zxp/");
    policy.writeDword(u"UpdaterLog", 1);
    // Reads into the same object again, so values from the first pass must be replaced by the new
    // ones.
    ReadUpdaterSettings(s);
    EXPECT_EQ(s.installed, (UpdaterVersion{0x00040001, 7, 0}));
    EXPECT_EQ(s.installLanguage, "2057");
    EXPECT_EQ(s.periodMinutes, 1440u);
    EXPECT_TRUE(s.maxPostponeOn);
    EXPECT_EQ(s.maxPostponeMinutes, 90u);
    EXPECT_EQ(s.maxVersion, (UpdaterVersion{0x00050000, 0, 0}));
    EXPECT_EQ(s.baseUrl, "https://updates.example.test/zxp/");
    EXPECT_TRUE(s.log);

    // The log switch stays on for the run once set.
    policy.deleteValue(u"UpdaterLog");
    ReadUpdaterSettings(s);
    EXPECT_TRUE(s.log);
}

TEST_F(UpdaterSettingsTest, MalformedValuesCountAsAbsent)
{
    const RegistryKey policy = key(win::HKEY_LOCAL_MACHINE, kPolicy);
    // Five bytes make two and a half UTF-16 units.
    const std::uint8_t odd[] = {'h', 0, 't', 0, 0};       // odd length
    const std::uint8_t unterminated[] = {'h', 0, 't', 0}; // no terminator
    const std::uint8_t shortDword[] = {5, 0};             // a DWORD of two bytes
    struct Case
    {
        std::u16string_view name;
        win::DWORD type;
        std::span<const std::uint8_t> data;
    };
    // The wrong types matter as much as the wrong sizes: the last case has the four bytes of a
    // DWORD but is marked as binary.
    const Case cases[] = {
        {u"UpdaterURL", win::REG_SZ, odd},
        {u"UpdaterURL", win::REG_SZ, unterminated},
        {u"UpdaterURL", win::REG_BINARY, unterminated},
        {u"UpdaterPeriod_Mins", win::REG_DWORD, shortDword},
        {u"UpdaterPeriod_Mins", win::REG_BINARY, std::span<const std::uint8_t>(odd, 4)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(policy.writeValue(c.name, c.type, c.data), win::ERROR_SUCCESS);
        UpdaterSettings s;
        ReadUpdaterSettings(s);
        EXPECT_EQ(s.baseUrl, kDefaultUpdateUrl);
        EXPECT_EQ(s.periodMinutes, 1440u);
        // The next case may use another name, and a leftover value would blur which one was
        // tested.
        policy.deleteValue(c.name);
    }
}

TEST_F(UpdaterSettingsTest, ManagedAndUserSwitches)
{
    // Managed without a policy key: not allowed; the stored skip values go.
    key(win::HKEY_LOCAL_MACHINE, kCentral).writeDword(u"DeploymentActive", 1);
    const RegistryKey user = key(win::HKEY_CURRENT_USER, kClient);
    user.writeDword(u"UpdaterSkipThisVersion", 0x00040002);
    UpdaterSettings s;
    ReadUpdaterSettings(s);
    EXPECT_TRUE(s.managed);
    EXPECT_FALSE(s.allowed);
    // Reading the settings alone deleted the value; no Postponement was involved.
    EXPECT_FALSE(user.readDword(u"UpdaterSkipThisVersion"));
    const UpdaterVersion v{0x00040002, 0, 0};
    Postponement(s, clock).WriteSkipVersion(&v);
    EXPECT_FALSE(Postponement(s, clock).IsSkippedVersion(&v)); // no skipping when managed

    // Unmanaged: the user's own switch forbids automatic runs.
    key(win::HKEY_LOCAL_MACHINE, kCentral).writeDword(u"DeploymentActive", 0);
    // No policy key exists here, so the user's switch decides.
    key(win::HKEY_CURRENT_USER, u"Software\\Zentrox\\Client\\Settings").writeDword(u"AllowUpdater", 0);
    ReadUpdaterSettings(s);
    EXPECT_FALSE(s.managed);
    EXPECT_FALSE(s.allowed);
}

// Walks one user through time with a period of 60 and a maximum of 240 minutes. The object keeps a
// reference to the settings, so the change to maxPostponeOn further down takes effect without
// building a new one.
TEST_F(UpdaterSettingsTest, PostponementArithmetic)
{
    UpdaterSettings s;
    s.periodMinutes = 60;
    s.maxPostponeOn = true;
    s.maxPostponeMinutes = 240;
    const Postponement p(s, clock);
    EXPECT_FALSE(p.IsPostponed());

    p.WritePostpone(true);
    // One minute is 600000000 units, so the next check lies 36000000000 units ahead.
    EXPECT_EQ(userQword(u"UpdaterPostpone"), kNow + 60 * kFileTimeMinute);
    EXPECT_EQ(userQword(u"UpdaterPostponeMax"), kNow + 240 * kFileTimeMinute);
    EXPECT_TRUE(p.IsPostponed());
    // The limit is inclusive: 240 minutes land exactly on the maximum, 241 pass it.
    EXPECT_FALSE(p.WouldExceedMaxPostpone(240));
    EXPECT_TRUE(p.WouldExceedMaxPostpone(241));

    // A second postponement later does not move the maximum.
    now += 200 * kFileTimeMinute;
    p.WritePostpone(true, 10);
    EXPECT_EQ(userQword(u"UpdaterPostponeMax"), kNow + 240 * kFileTimeMinute);
    // At minute 200, 10 more minutes end at 210, within 240, while 60 more would end at 260.
    EXPECT_FALSE(p.WouldExceedMaxPostpone(10));
    EXPECT_TRUE(p.WouldExceedMaxPostpone(60)); // past the maximum's time
    EXPECT_FALSE(p.IsMaxPostponeReached());

    // With the maximum in the past, nothing is postponed even though the next check is ahead.
    now = kNow + 241 * kFileTimeMinute;
    // Passing false leaves the stored maximum alone. The next check is now at minute 301, but the
    // maximum ran out at 240.
    p.WritePostpone(false, 60);
    EXPECT_TRUE(p.IsMaxPostponeReached());
    EXPECT_FALSE(p.IsPostponed());

    // The switch off: the maximum goes at the next write with the maximum handling.
    s.maxPostponeOn = false;
    p.WritePostpone(true);
    EXPECT_FALSE(userQword(u"UpdaterPostponeMax"));
    EXPECT_FALSE(p.WouldExceedMaxPostpone(100000));
    // With the maximum gone, the next check an hour ahead counts again.
    EXPECT_TRUE(p.IsPostponed());

    p.ClearPostpone();
    EXPECT_FALSE(userQword(u"UpdaterPostpone"));
    EXPECT_FALSE(p.IsPostponed());
}

TEST_F(UpdaterSettingsTest, SkippedVersionMatchesAllThreeParts)
{
    UpdaterSettings s;
    const Postponement p(s, clock);
    const UpdaterVersion v{0x00040002, 3, 77};
    p.WriteSkipVersion(&v);
    EXPECT_TRUE(p.IsSkippedVersion(&v));
    // Differs from the skipped version in the build alone, so a newer build of the same release is
    // offered again.
    const UpdaterVersion otherBuild{0x00040002, 3, 78};
    EXPECT_FALSE(p.IsSkippedVersion(&otherBuild));
    EXPECT_FALSE(p.IsSkippedVersion(nullptr));
    const UpdaterVersion noBuild{0x00040002, 3, 0};
    p.WriteSkipVersion(&noBuild); // a part of 0 deletes its value
    RegistryKey k;
    ASSERT_EQ(k.open(win::HKEY_CURRENT_USER, kClient), win::ERROR_SUCCESS);
    EXPECT_FALSE(k.readDword(u"UpdaterSkipThisBuild"));
    // The deleted build value reads as 0, which equals the build of this version, so the match
    // still holds.
    EXPECT_TRUE(p.IsSkippedVersion(&noBuild));
    p.WriteSkipVersion(nullptr);
    EXPECT_FALSE(p.IsSkippedVersion(&noBuild));
}

} // namespace
} // namespace zxp::updater
