// The calls as the libraries' exports, declared by the libraries' own headers so a changed
// signature fails to compile here.
#include "desktop/tray/settings/CplCalls.h"

#include "clients/service/ZxpComm.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shredder/DesktopLauncher.h"
#include "desktop/tray/settings/ScreenSaver.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Process.h"
#include "platform/registry/RegistryKey.h"

#include <atomic>
#include <string>

namespace zxp::cpl {

namespace {

constexpr char16_t kShredderKey[] = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";
constexpr char16_t kShredderValue[] = u"DisableDesktopShredder";
constexpr char16_t kNameSpaceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
constexpr char16_t kShredderItem[] = u"{D14D9EFB-B5DE-4e9e-AFAF-6376D0424D2C}";
// The registry's type number for a DWORD, given to the write call along with the value.
constexpr std::uint32_t kRegDword = 4;

// Forwards to the libraries and keeps no state of its own, so one shared instance serves all
// callers. Where the interface wants a bool, the export's integer result is compared with zero, so
// every non-zero value counts as true.
class LinkedCalls final : public CplCalls
{
public:
    void Initialise() override { (void)Zxp_Initialise(); }
    void Uninitialise() override { Zxp_Uninitialise(); }
    bool IsTerminalServerSession() override { return Zxp_IsTerminalServerSession() != 0; }

    std::uint32_t GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn) override
    {
        return ZxpFEApi_GetLoggedInToken(serial, loggedIn);
    }
    std::uint32_t Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags) override
    {
        return ZxpFEApi_Policy_GetFlagsAbsolute(serial, flags);
    }
    bool IsEnterpriseClient() override { return ZxpFEApi_IsEnterpriseClient() != FALSE; }
    std::uint32_t QueryFDEState(BOOL* inUse, BOOL* recovery) override
    {
        return ZxpFEApi_QueryFDEState(inUse, recovery);
    }
    bool IsNTAdministrator() override { return ZxpFEApi_IsNTAdministrator() != FALSE; }

    std::uint32_t QueryHKCUSetting(const char16_t* name, std::uint32_t defaultValue) override
    {
        return Internal_ZxpFEApi_QueryHKCUSetting(name, defaultValue);
    }
    BOOL SetHKCUSetting(const char16_t* name, std::uint32_t value) override
    {
        return Internal_ZxpFEApi_SetHKCUSetting(name, value);
    }
    BOOL ShowSplashScreenAtStartup(BOOL defaultValue) override
    {
        return ZxpFEApi_ShowSplashScreenAtStartup(defaultValue);
    }
    BOOL SetShowSplashScreenAtStartup(BOOL show) override { return ZxpFEApi_SetShowSplashScreenAtStartup(show); }
    std::uint32_t GetTrayDoubleClickAction(std::uint32_t defaultValue) override
    {
        return ZxpFEApi_GetTrayDoubleClickAction(defaultValue);
    }
    BOOL SetTrayDoubleClickAction(std::uint32_t action) override { return ZxpFEApi_SetTrayDoubleClickAction(action); }
    std::uint32_t GetOutlookDeleteWarningAction(std::uint32_t defaultValue) override
    {
        return ZxpFEApi_GetOutlookDeleteWarningAction(defaultValue);
    }
    BOOL SetOutlookDeleteWarningAction(std::uint32_t action) override
    {
        return ZxpFEApi_SetOutlookDeleteWarningAction(action);
    }
    std::uint32_t GetOutlookEncryptAndSendSetting(std::uint32_t defaultValue) override
    {
        return ZxpFEApi_GetOutlookEncryptAndSendSetting(defaultValue);
    }
    BOOL SetOutlookEncryptAndSendSetting(std::uint32_t value) override
    {
        return ZxpFEApi_SetOutlookEncryptAndSendSetting(value);
    }
    // Writes *value only when it returns true, so the caller's variable is untouched if the
    // setting is absent or not a DWORD.
    bool MachineSetting(const char16_t* name, std::uint32_t* value) override
    {
        if (ZxpFEApi_SettingExists(win::HKEY_LOCAL_MACHINE, name) == 0)
            return false;
        // Two reads with different defaults tell a DWORD from a value of another type.
        const std::uint32_t a = ZxpFEApi_QuerySettingEx(win::HKEY_LOCAL_MACHINE, name, 0);
        // A stored 5 reads as 5 both times and is accepted, and so is a stored 0. A value of
        // another type yields the defaults 0 and 1, which differ. One read could not tell a stored
        // 0 from the default.
        const std::uint32_t b = ZxpFEApi_QuerySettingEx(win::HKEY_LOCAL_MACHINE, name, 1);
        if (a != b)
            return false;
        *value = a;
        return true;
    }

    // False means that there was no readable value, not that the shredder is enabled; *value is
    // then left alone, and the caller has to decide on a default.
    bool ReadDesktopShredderDisabled(std::uint32_t* value) override
    {
        platform::RegistryKey key;
        if (key.open(win::HKEY_LOCAL_MACHINE, kShredderKey) != win::ERROR_SUCCESS)
            return false;
        const auto stored = key.readDword(kShredderValue);
        if (!stored)
            return false;
        *value = *stored;
        return true;
    }
    // The read above opens the machine key directly, but the write goes through the ZXPCOMM call.
    // Both use the same key and value constants, which keeps them on one setting.
    std::uint32_t WriteDesktopShredderDisabled(std::uint32_t value) override
    {
        return ZXPCOMM_CORE_MakeAdjustments(kShredderKey, kShredderValue, kRegDword, value, nullptr, 0);
    }
    void ForceExplorerRefresh() override { (void)ZxpFEApi_ForceWindowsExplorerRefresh(); }
    // The lower-case name is the free function further down, not a call of this method by itself.
    void SetDesktopShredderIcon(bool shown) override { setDesktopShredderIcon(shown); }

    BOOL AutoLogin_EnabledViaMachinePolicy(BOOL* tickedByDefault) override
    {
        return ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(tickedByDefault);
    }
    BOOL AutoLogin_IsEnabled(std::uint32_t* options, BOOL* present) override
    {
        return ZxpFEApi_AutoLogin_IsEnabled(options, present);
    }
    BOOL AutoLogin_Enable(BOOL enable) override { return ZxpFEApi_AutoLogin_Enable(enable); }
    std::uint32_t AutoLogin_Update(std::uint32_t serial, const std::uint8_t* credential) override
    {
        return ZxpFEApi_AutoLogin_Update(serial, credential);
    }
    std::uint32_t AutoLogin_Remove() override { return ZxpFEApi_AutoLogin_Remove(); }
    // Only a pointer is passed, so the caller must supply a buffer large enough for the digest.
    std::uint32_t EnterPassword(WindowHandle owner, const char16_t* prompt, std::uint8_t* digest) override
    {
        return ZxpFEApi_EnterPassword(owner, prompt, digest);
    }
    void ReportError(WindowHandle owner, std::uint32_t status) override
    {
        (void)ZxpFEApi_ZxpErr_DisplayErrorMsg(owner, status, nullptr);
    }

    bool IsScreenSaverConfigured() override { return screenSaverConfigured(); }

    bool MutexExists(std::u16string_view name) override
    {
        // A string_view need not end in a terminator, but OpenMutexW reads up to one, hence the
        // copy.
        const std::u16string terminated(name);
        // Opening, unlike creating, never brings the mutex into being, so the test does not
        // produce what it looks for. Any failure to open is answered as false.
        win::HANDLE mutex = win::OpenMutexW(win::MUTEX_ALL_ACCESS, FALSE, terminated.c_str());
        if (mutex == nullptr)
            return false;
        // Closed at once: a handle kept open would hold the mutex in existence after its owner has
        // gone, and later tests would still find it.
        win::CloseHandle(mutex);
        return true;
    }
    void ChangeFDEUserPassword() override { (void)ZxpFEApi_ChangeFDEUserPassword(); }
    void ManageFDE() override { (void)ZxpFEApi_ManageFDE(); }
    void StartKeyboardManager() override
    {
        // From the install folder through the program table, with no shell and no arguments.
        (void)platform::startProgram(std::string_view("Layoutpicker.exe"), {});
    }
};

// Null means that the linked calls are in use. The pointer is not owned, so whoever installs a
// replacement must keep it alive while it can still be called.
std::atomic<CplCalls*> g_replacement{nullptr};

} // namespace

// Changes two things in turn: the desktop launcher, then the per-user registry entry that
// desktopShredderIconShown() reads. Nothing is returned, so a caller who needs to know whether the
// entry was changed must ask that function afterwards.
void setDesktopShredderIcon(bool shown)
{
    // The launcher is what the desktop shows; its failure leaves the switch as written.
    (void)shredder::InstallDesktopShredder(shown);
    platform::RegistryKey nameSpace;
    if (shown) {
        if (nameSpace.create(win::HKEY_CURRENT_USER, kNameSpaceKey) != win::ERROR_SUCCESS)
            return;
        // Creating the subkey is enough. No value is written under it, because its existence alone
        // marks the icon as shown.
        platform::RegistryKey item;
        (void)item.create(nameSpace.handle(), kShredderItem);
        return;
    }
    // Opened rather than created, so hiding the icon does not leave a new parent key behind; if
    // the parent is missing, there is no entry to remove. Write access is needed for the deletion.
    if (nameSpace.open(win::HKEY_CURRENT_USER, kNameSpaceKey, win::KEY_READ | win::KEY_WRITE) == win::ERROR_SUCCESS)
        (void)nameSpace.deleteTree(kShredderItem);
}

// Answers from the registry entry alone and does not look at the launcher, so the two can differ
// if one step of setDesktopShredderIcon() failed.
bool desktopShredderIconShown()
{
    platform::RegistryKey item;
    return item.open(win::HKEY_CURRENT_USER, std::u16string(kNameSpaceKey) + u"\\" + kShredderItem) ==
           win::ERROR_SUCCESS;
}

CplCalls& linkedCalls()
{
    // Constructed at first use, which avoids depending on the order in which other files' static
    // objects are initialised.
    static LinkedCalls linked;
    return linked;
}

CplCalls& cplCalls()
{
    // Loaded once into a local, so the null test and the use see the same pointer even if
    // setCplCalls() runs in between.
    CplCalls* replacement = g_replacement.load();
    return replacement != nullptr ? *replacement : linkedCalls();
}

// Returns the previous replacement, or null if there was none, so a caller can put it back later;
// passing null restores the linked calls. A reference already obtained from cplCalls() still
// points to the old object.
CplCalls* setCplCalls(CplCalls* replacement)
{
    return g_replacement.exchange(replacement);
}

} // namespace zxp::cpl
