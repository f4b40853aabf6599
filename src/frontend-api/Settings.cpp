/*
 * Reads and writes the suite's settings in the registry, and applies the rules that decide which
 * hive or fixed answer wins. Most exported getters first ask whether the machine is in offline
 * standalone mode, which gives a fixed answer, and otherwise read the current user's value with
 * the caller's default as fallback. Setters write to the current user's hive alone, so a machine
 * value or the offline mode can still override what was stored. Nothing is cached, so a change is
 * seen at the next call.
 */
#include "frontend-api/Settings.h"

#include "frontend-api/Library.h"
#include "frontend-api/Registry.h"
#include "frontend-api/Strings.h"
#include "frontend-api/ZxpFEApi.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace zxp::feapi {

using namespace reg;

namespace {

// A string view must not be built from a null pointer, so a null name becomes an empty view.
std::u16string_view nameOf(const char16_t* name)
{
    return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

// The fallback stands for a missing key, a missing value and one that does not read as a DWORD
// alike. A stored 0 is a real value and is returned as 0.
std::uint32_t settingOr(HKEY root, const char16_t* name, std::uint32_t fallback)
{
    return readDword(root, kSettings, nameOf(name)).value_or(fallback);
}

BOOL setHkcu(std::u16string_view name, std::uint32_t value)
{
    return writeDword(HKEY_CURRENT_USER, kSettings, name, value) == win::ERROR_SUCCESS ? TRUE : FALSE;
}

// Copies a help-desk text cut to the buffer, as the caller sized it.
void copyCut(std::u16string_view text, char16_t* buffer, std::uint32_t length)
{
    if (buffer == nullptr || length == 0)
        return;
    // One place is kept for the terminator: with length 5, the text Helpdesk is cut to Help and
    // buffer[4] gets the zero.
    const auto cut = text.substr(0, std::min<std::size_t>(text.size(), length - 1));
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
}

} // namespace

// A missing or unreadable DeploymentActive counts as 0, so the client is taken as not enterprise.
bool isEnterpriseClient()
{
    return readDword(HKEY_LOCAL_MACHINE, kCentralCtrl, u"DeploymentActive").value_or(0) != 0;
}

// The mode is on when RegKF_1 holds at least one byte; its content is not examined here. A key
// that cannot be opened means off.
bool isOfflineStandaloneMode()
{
    platform::RegistryKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kClient, kRead) != win::ERROR_SUCCESS)
        return false;
    const auto data = key.readBinary(u"RegKF_1");
    return data && !data->empty();
}

std::optional<std::u16string> installDirSetting()
{
    auto dir = readText(HKEY_LOCAL_MACHINE, kClientClient, u"StrInstallDir");
    if (!dir)
        return std::nullopt;
    if (dir->empty() || dir->back() != u'/')
        dir->push_back(u'/');
    return dir;
}

// Keeps three outcomes apart, so a caller can tell a policy switched off from one that was not
// set. A value of 5 gives Ok just as 1 does.
std::uint32_t policySwitch(std::u16string_view name)
{
    const auto v = readDword(HKEY_LOCAL_MACHINE, kPolicy, name);
    if (!v)
        return code::NotFound;
    return *v != 0 ? code::Ok : code::Refused;
}

std::uint32_t queryLogStartup()
{
    return policySwitch(u"LogStartup");
}

std::optional<std::u16string> queryLogStartupPath()
{
    return readText(HKEY_LOCAL_MACHINE, kPolicy, u"LogStartupLocation");
}

std::uint32_t keepSettingsWithTokenStore()
{
    const std::uint32_t result = policySwitch(u"KeepSettingsWithTokenstore");
    // The result is logged before it is returned, so the startup log shows the status code itself,
    // including NotFound when the policy is not set.
    startupLogf(false, u"ZxpFEApi_KeepSettingsWithTokenStore() returning 0x%08X.\n", result);
    return result;
}

} // namespace zxp::feapi

using namespace zxp::feapi;
using namespace zxp::feapi::reg;

extern "C" {

std::uint32_t ZxpFEApi_SettingExists(HKEY root, const char16_t* name)
{
    return readDword(root, kSettings, nameOf(name)) ? code::Ok : code::NotFound;
}

std::uint32_t ZxpFEApi_QuerySettingEx(HKEY root, const char16_t* name, std::uint32_t defaultValue)
{
    return settingOr(root, name, defaultValue);
}

std::uint32_t Internal_ZxpFEApi_QuerySetting(const char16_t* name, std::uint32_t defaultValue)
{
    // Enterprise clients read the machine's value and others the user's. There is no second lookup
    // in the other hive: a value missing from the chosen one gives the default.
    return settingOr(isEnterpriseClient() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, name, defaultValue);
}

std::uint32_t Internal_ZxpFEApi_QueryHKCUSetting(const char16_t* name, std::uint32_t defaultValue)
{
    return settingOr(HKEY_CURRENT_USER, name, defaultValue);
}

BOOL Internal_ZxpFEApi_SetHKCUSetting(const char16_t* name, std::uint32_t value)
{
    return setHkcu(nameOf(name), value);
}

BOOL ZxpFEApi_ShowSplashScreenAtStartup(BOOL defaultValue)
{
    if (isOfflineStandaloneMode())
        return FALSE;
    // Comparing the optional with 0u is true just for a stored 0. A missing machine value compares
    // unequal and leaves the choice to the user's setting, while a non-zero one does not force the
    // splash screen on.
    if (readDword(HKEY_LOCAL_MACHINE, kSettings, u"ShowSplash") == 0u)
        return FALSE;
    return settingOr(HKEY_CURRENT_USER, u"ShowSplash", static_cast<std::uint32_t>(defaultValue)) != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_SetShowSplashScreenAtStartup(BOOL show)
{
    return setHkcu(u"ShowSplash", static_cast<std::uint32_t>(show));
}

// The stored sense is the reverse of the answer: a non-zero QuickExit means no warning. The
// default is also a QuickExit value, so passing 0 asks for the warning when nothing is stored.
BOOL ZxpFEApi_ShowTimedWarningOnExit(std::uint32_t defaultQuickExit)
{
    if (isOfflineStandaloneMode())
        return FALSE;
    return settingOr(HKEY_CURRENT_USER, u"QuickExit", defaultQuickExit) == 0 ? TRUE : FALSE;
}

std::uint32_t ZxpFEApi_GetTrayDoubleClickAction(std::uint32_t defaultValue)
{
    // Offline mode returns this action without reading the user's value, so one saved by
    // ZxpFEApi_SetTrayDoubleClickAction has no effect until the mode ends.
    if (isOfflineStandaloneMode())
        return 7;
    return settingOr(HKEY_CURRENT_USER, u"DblClickAction", defaultValue);
}

BOOL ZxpFEApi_SetTrayDoubleClickAction(std::uint32_t action)
{
    return setHkcu(u"DblClickAction", action);
}

std::uint32_t ZxpFEApi_GetOutlookDeleteWarningAction(std::uint32_t defaultValue)
{
    if (isOfflineStandaloneMode())
        return 1;
    return settingOr(HKEY_CURRENT_USER, u"DeleteWarning", defaultValue);
}

BOOL ZxpFEApi_SetOutlookDeleteWarningAction(std::uint32_t action)
{
    return setHkcu(u"DeleteWarning", action);
}

std::uint32_t ZxpFEApi_GetOutlookEncryptAndSendSetting(std::uint32_t defaultValue)
{
    if (isOfflineStandaloneMode())
        return 1;
    return settingOr(HKEY_CURRENT_USER, u"EncryptAndSend", defaultValue);
}

BOOL ZxpFEApi_SetOutlookEncryptAndSendSetting(std::uint32_t value)
{
    return setHkcu(u"EncryptAndSend", value);
}

BOOL ZxpFEApi_ShowLoginBoxAtStartup(BOOL defaultValue)
{
    // Offline mode forces the login box at startup only; the token arrival call does not test the
    // mode and follows the user's setting.
    if (isOfflineStandaloneMode())
        return TRUE;
    return ZxpFEApi_ShowLoginBoxOnTokenArrival(defaultValue);
}

BOOL ZxpFEApi_ShowLoginBoxOnTokenArrival(BOOL defaultValue)
{
    // NotAutoLogin is inverted, so a stored 0 shows the box and a stored 1 does not. The default
    // is not inverted: it is the answer itself, reduced to TRUE or FALSE.
    if (const auto v = readDword(HKEY_CURRENT_USER, kSettings, u"NotAutoLogin"))
        return *v == 0 ? TRUE : FALSE;
    return defaultValue != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_IsEnterpriseClient(void)
{
    return isEnterpriseClient() ? TRUE : FALSE;
}

BOOL ZXPFEApi_IsSelfEnrolmentEnabled(void)
{
    return readDword(HKEY_LOCAL_MACHINE, kClient, u"EnableSelfEnrolment").value_or(0) != 0 ? TRUE : FALSE;
}

BOOL ZxpFEApi_IsOfflineStandaloneMode(void)
{
    return isOfflineStandaloneMode() ? TRUE : FALSE;
}

// TRUE means that the buffer holds the recorded folder. FALSE does not mean an empty buffer: when
// the setting is missing or does not fit, the library's own folder is offered to the buffer
// instead.
BOOL ZxpFEApi_QueryInstallDir(char16_t* buffer, std::uint32_t length)
{
    if (buffer == nullptr || length == 0)
        return FALSE;
    if (const auto dir = installDirSetting(); dir && zxp::platform::copyToBuffer(*dir, buffer, length))
        return TRUE;
    zxp::platform::copyToBuffer(Library::instance().installFolder(), buffer, length);
    return FALSE;
}

std::uint32_t ZxpFEApi_KeepSettingsWithTokenStore(void)
{
    return keepSettingsWithTokenStore();
}

std::uint32_t ZxpFEApi_QueryLogStartup(void)
{
    return queryLogStartup();
}

std::uint32_t ZxpFEApi_QueryLogStartupPath(char16_t* buffer, std::uint32_t length)
{
    const auto path = queryLogStartupPath();
    // A missing path, a null buffer and a failed copy share one code, so a caller cannot learn
    // from it that a larger buffer would help.
    if (!path || buffer == nullptr || !zxp::platform::copyToBuffer(*path, buffer, length))
        return code::NotFound;
    return code::Ok;
}

// HelpDeskInfo decides whether there is help-desk information at all; without it no buffer is
// written. The menu text and the address are optional extras. Texts too long for their buffers are
// cut by copyCut and the result is still Ok.
std::uint32_t ZxpFEApi_QueryHelpdeskInfo(char16_t* menuText, std::uint32_t menuTextLength, char16_t* info,
                                         std::uint32_t infoLength, char16_t* url, std::uint32_t urlLength)
{
    zxp::platform::RegistryKey key;
    if (key.open(HKEY_LOCAL_MACHINE, kCentralCtrl, kRead) != zxp::win::ERROR_SUCCESS)
        return code::NotFound;
    const auto text = key.readString(u"HelpDeskInfo");
    if (!text || text->empty())
        return code::NotFound;
    copyCut(*text, info, infoLength);
    if (menuText != nullptr) {
        // A missing or empty menu text leaves the caller's buffer as it was, so the caller can
        // fill in a default beforehand. The address below follows the same rule.
        if (const auto t = key.readString(u"HelpDeskMenuText"); t && !t->empty())
            copyCut(*t, menuText, menuTextLength);
    }
    if (url != nullptr) {
        if (const auto t = key.readString(u"HelpDeskURL"); t && !t->empty())
            copyCut(*t, url, urlLength);
    }
    return code::Ok;
}

} // extern "C"
