/*
 * Checks the readers and writers of single settings: which registry root decides, which default
 * applies, and what happens to values of the wrong type or size. Tests put values straight into
 * the user or machine key through the fixture, call the API and compare results. managed() and
 * offline() switch the workstation's mode in the middle of a test, so the same stored values can
 * be read under both rules. The order of calls within a test therefore matters, above all in the
 * change test, where a call's result depends on the calls before it.
 */
#include "FeApiTestSupport.h"

#include "frontend-api/ZxpFEApi.h"

#include <optional>

namespace zxp::feapi::testing {
namespace {

using Settings = FeApiTest;

struct SplashCase
{
    // nullopt means that the value is not written at all, which is different from a stored 0: with
    // a default of TRUE an absent pair gives TRUE, a machine 0 gives FALSE.
    std::optional<std::uint32_t> machine, user;
    BOOL defaultValue;
    BOOL expected;
};

TEST_F(Settings, SplashScreenFollowsMachineThenUserThenDefault)
{
    const SplashCase cases[] = {
        {1, 0, TRUE, FALSE},                      // the user's 0 decides when the machine allows
        {0, 1, TRUE, FALSE},                      // a machine 0 forbids it for everybody
        {std::nullopt, std::nullopt, TRUE, TRUE}, // nothing stored: the default
        {std::nullopt, std::nullopt, FALSE, FALSE},
        {std::nullopt, 7, FALSE, TRUE},
    };
    for (const SplashCase& c : cases) {
        // Without this a machine 0 from one case would still decide the next, whose values are
        // absent.
        clearSettings();
        if (c.machine)
            setDword(HKEY_LOCAL_MACHINE, reg::kSettings, u"ShowSplash", *c.machine);
        if (c.user)
            setDword(HKEY_CURRENT_USER, reg::kSettings, u"ShowSplash", *c.user);
        // In the failure message 99 stands for a value that was not set.
        EXPECT_EQ(ZxpFEApi_ShowSplashScreenAtStartup(c.defaultValue), c.expected)
            << c.machine.value_or(99) << " " << c.user.value_or(99);
    }
    // The last case left a user value of 7, which had just read as TRUE, so the FALSE here comes
    // from the mode and not from the store.
    offline();
    EXPECT_EQ(ZxpFEApi_ShowSplashScreenAtStartup(TRUE), FALSE);
}

TEST_F(Settings, NamedSettingsInOfflineStandaloneModeAreFixed)
{
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"DblClickAction", 3);
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"DeleteWarning", 2);
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"EncryptAndSend", 0);
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"NotAutoLogin", 1);
    EXPECT_EQ(ZxpFEApi_GetTrayDoubleClickAction(1), 3u);
    EXPECT_EQ(ZxpFEApi_GetOutlookDeleteWarningAction(1), 2u);
    EXPECT_EQ(ZxpFEApi_GetOutlookEncryptAndSendSetting(1), 0u);
    // The stored value has the opposite sense of the function: NotAutoLogin 1 means that no login
    // box is shown, whatever the default says.
    EXPECT_EQ(ZxpFEApi_ShowLoginBoxAtStartup(TRUE), FALSE);
    // From here the stored values stay in place but no longer count. The defaults are chosen to
    // differ from the fixed results as well: the delete warning has 2 stored and 2 as default, yet
    // gives 1.
    offline();
    EXPECT_EQ(ZxpFEApi_GetTrayDoubleClickAction(1), 7u);
    EXPECT_EQ(ZxpFEApi_GetOutlookDeleteWarningAction(2), 1u);
    EXPECT_EQ(ZxpFEApi_GetOutlookEncryptAndSendSetting(0), 1u);
    EXPECT_EQ(ZxpFEApi_ShowLoginBoxAtStartup(FALSE), TRUE);
    EXPECT_EQ(ZxpFEApi_ShowTimedWarningOnExit(0), FALSE);
}

TEST_F(Settings, WritersCreateTheUserKeyAndReadersSeeTheValue)
{
    EXPECT_EQ(ZxpFEApi_ShowTimedWarningOnExit(1), FALSE); // no Settings key: the default 1 means quick exit
    EXPECT_EQ(ZxpFEApi_SettingExists(HKEY_CURRENT_USER, u"QuickExit"), code::NotFound);
    ASSERT_EQ(Internal_ZxpFEApi_SetHKCUSetting(u"QuickExit", 0), TRUE);
    EXPECT_EQ(ZxpFEApi_SettingExists(HKEY_CURRENT_USER, u"QuickExit"), code::Ok);
    // The stored 0 now beats the default of 1, and quick exit off means that the warning is shown.
    EXPECT_EQ(ZxpFEApi_ShowTimedWarningOnExit(1), TRUE);
    ASSERT_EQ(ZxpFEApi_SetTrayDoubleClickAction(4), TRUE);
    ASSERT_EQ(ZxpFEApi_SetOutlookDeleteWarningAction(0), TRUE);
    // Written and read back as 5: the number is kept as it is, not reduced to 0 or 1.
    ASSERT_EQ(ZxpFEApi_SetOutlookEncryptAndSendSetting(5), TRUE);
    ASSERT_EQ(ZxpFEApi_SetShowSplashScreenAtStartup(FALSE), TRUE);
    EXPECT_EQ(ZxpFEApi_GetTrayDoubleClickAction(1), 4u);
    EXPECT_EQ(ZxpFEApi_GetOutlookDeleteWarningAction(2), 0u);
    EXPECT_EQ(ZxpFEApi_GetOutlookEncryptAndSendSetting(0), 5u);
    EXPECT_EQ(ZxpFEApi_ShowSplashScreenAtStartup(TRUE), FALSE);
    // A value of another type or size is no setting.
    setValue(HKEY_CURRENT_USER, reg::kSettings, u"InactivityTime", win::REG_BINARY, {1, 0, 0, 0});
    // The right type but two bytes where a DWORD has four. The reader falls back to its default,
    // and the existence test agrees with it by reporting NotFound.
    setValue(HKEY_CURRENT_USER, reg::kSettings, u"InactivityPoll", win::REG_DWORD, {1, 0});
    EXPECT_EQ(ZxpFEApi_QuerySettingEx(HKEY_CURRENT_USER, u"InactivityTime", 30), 30u);
    EXPECT_EQ(ZxpFEApi_QuerySettingEx(HKEY_CURRENT_USER, u"InactivityPoll", 5), 5u);
    EXPECT_EQ(ZxpFEApi_SettingExists(HKEY_CURRENT_USER, u"InactivityPoll"), code::NotFound);
}

TEST_F(Settings, GeneralReaderTakesTheMachineCopyOnAManagedWorkstation)
{
    setDword(HKEY_CURRENT_USER, reg::kSettings, u"InactivityTime", 10);
    EXPECT_EQ(Internal_ZxpFEApi_QuerySetting(u"InactivityTime", 30), 10u);
    // On a managed workstation the general reader passes over the user's 10 and returns the
    // default of 30 until the machine key holds a value. The HKCU reader keeps returning 10 in
    // either mode.
    managed();
    EXPECT_EQ(Internal_ZxpFEApi_QuerySetting(u"InactivityTime", 30), 30u);
    EXPECT_EQ(Internal_ZxpFEApi_QueryHKCUSetting(u"InactivityTime", 30), 10u);
    setDword(HKEY_LOCAL_MACHINE, reg::kSettings, u"InactivityTime", 15);
    EXPECT_EQ(Internal_ZxpFEApi_QuerySetting(u"InactivityTime", 30), 15u);
}

TEST_F(Settings, MachineTests)
{
    EXPECT_EQ(ZxpFEApi_IsEnterpriseClient(), FALSE);
    EXPECT_EQ(ZXPFEApi_IsSelfEnrolmentEnabled(), FALSE);
    setValue(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"DeploymentActive", win::REG_DWORD, {1, 0}); // not 4 bytes
    EXPECT_EQ(ZxpFEApi_IsEnterpriseClient(), FALSE);
    managed();
    EXPECT_EQ(ZxpFEApi_IsEnterpriseClient(), TRUE);
    // The value 2 shows that a number other than 1 also switches it on.
    setDword(HKEY_LOCAL_MACHINE, reg::kClient, u"EnableSelfEnrolment", 2);
    EXPECT_EQ(ZXPFEApi_IsSelfEnrolmentEnabled(), TRUE);

    // Present but without data, the value does not switch the mode. Each round below stores a
    // single zero byte under a different type, one of them undefined, and does: having data
    // counts, not its type or content.
    setValue(HKEY_LOCAL_MACHINE, reg::kClient, u"RegKF_1", win::REG_BINARY, {});
    EXPECT_EQ(ZxpFEApi_IsOfflineStandaloneMode(), FALSE);
    for (win::DWORD type : {win::REG_SZ, win::REG_BINARY, win::REG_DWORD, 0x55u}) {
        setValue(HKEY_LOCAL_MACHINE, reg::kClient, u"RegKF_1", type, {0});
        EXPECT_EQ(ZxpFEApi_IsOfflineStandaloneMode(), TRUE) << type;
    }
}

TEST_F(Settings, PolicySwitchesHaveThreeResults)
{
    // An absent value gives NotFound, 0 gives Refused and 1 gives Ok, so a caller can tell a
    // policy that forbids from one that was never set.
    EXPECT_EQ(ZxpFEApi_KeepSettingsWithTokenStore(), code::NotFound);
    EXPECT_EQ(ZxpFEApi_QueryLogStartup(), code::NotFound);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", 0);
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"LogStartup", 1);
    EXPECT_EQ(ZxpFEApi_KeepSettingsWithTokenStore(), code::Refused);
    EXPECT_EQ(ZxpFEApi_QueryLogStartup(), code::Ok);
    // The text "1" is not a DWORD and counts as absent. It replaces the stored 0, so the result
    // moves from Refused to NotFound.
    setText(HKEY_LOCAL_MACHINE, reg::kPolicy, u"KeepSettingsWithTokenstore", u"1");
    EXPECT_EQ(ZxpFEApi_KeepSettingsWithTokenStore(), code::NotFound);

    char16_t buffer[64] = u"x";
    EXPECT_EQ(ZxpFEApi_QueryLogStartupPath(buffer, 64), code::NotFound);
    // An empty path is still a path that was set: the result is Ok and the buffer is emptied.
    setText(HKEY_LOCAL_MACHINE, reg::kPolicy, u"LogStartupLocation", u"");
    EXPECT_EQ(ZxpFEApi_QueryLogStartupPath(buffer, 64), code::Ok);
    EXPECT_EQ(std::u16string(buffer), u"");
}

TEST_F(Settings, InstallFolderEndsInASeparator)
{
    char16_t buffer[260] = {};
    // FALSE means that no folder is registered, not that the buffer is unusable.
    EXPECT_EQ(ZxpFEApi_QueryInstallDir(buffer, 260), FALSE);
    EXPECT_FALSE(std::u16string(buffer).empty()); // the folder the library determined
    setText(HKEY_LOCAL_MACHINE, reg::kClientClient, u"StrInstallDir", u"/opt/zentrox");
    EXPECT_EQ(ZxpFEApi_QueryInstallDir(buffer, 260), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"/opt/zentrox/");
    // A folder that already ends in a separator does not get a second one.
    setText(HKEY_LOCAL_MACHINE, reg::kClientClient, u"StrInstallDir", u"/opt/zentrox/");
    EXPECT_EQ(ZxpFEApi_QueryInstallDir(buffer, 260), TRUE);
    EXPECT_EQ(std::u16string(buffer), u"/opt/zentrox/");
}

TEST_F(Settings, HelpdeskInfo)
{
    // info holds four characters and the terminator, so "Call 1234" arrives as "Call" and the
    // result is still Ok. The other buffers start with text to show which calls leave them alone.
    char16_t menu[32] = u"menu", info[5] = u"", url[32] = u"url";
    EXPECT_EQ(ZxpFEApi_QueryHelpdeskInfo(menu, 32, info, 5, url, 32), code::NotFound);
    setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskMenuText", u"Help desk");
    setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskInfo", u"");
    // Empty information is treated like missing information, even though a menu text is stored.
    EXPECT_EQ(ZxpFEApi_QueryHelpdeskInfo(menu, 32, info, 5, url, 32), code::NotFound);
    EXPECT_EQ(std::u16string(menu), u"menu"); // not read when the information is empty
    setText(HKEY_LOCAL_MACHINE, reg::kCentralCtrl, u"HelpDeskInfo", u"Call 1234");
    EXPECT_EQ(ZxpFEApi_QueryHelpdeskInfo(menu, 32, info, 5, url, 32), code::Ok);
    EXPECT_EQ(std::u16string(info), u"Call");
    EXPECT_EQ(std::u16string(menu), u"Help desk");
    EXPECT_EQ(std::u16string(url), u"url"); // missing: untouched
}

// TRUE arms the test and FALSE asks. A change is reported once: the same question asked again
// gives NotFound until something else happens. Arming again gives Ok even when nothing has
// changed.
TEST_F(Settings, ChangeTestReportsArmingThenChangesOnly)
{
    ASSERT_EQ(ZxpFEApi_Test_HaveSettingsChanged(TRUE), code::Ok);
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::Ok); // arming counts as a change
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::NotFound);
    // A machine key that appears later is armed on the call that finds it.
    setDword(HKEY_LOCAL_MACHINE, reg::kPolicy, u"PolicyConfig1", 1);
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::Ok);
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(FALSE), code::NotFound);
    EXPECT_EQ(ZxpFEApi_Test_HaveSettingsChanged(TRUE), code::Ok);
}

} // namespace
} // namespace zxp::feapi::testing
