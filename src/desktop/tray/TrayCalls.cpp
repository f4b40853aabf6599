#include "desktop/tray/TrayCalls.h"

#include "desktop/shredder/DesktopLauncher.h"

#include "clients/zxpapi/zxpapi.h"
#include "file-api/ZXPMAFApi.h"
#include "frontend-api/ZxpFEApi.h"
#include "frontend-api/dialogs/DialogExports.h"
#include "media/containers/VdManTexts.h"
#include "platform/process/Process.h"
#include "platform/text/Text.h"
#include "ui/resources/GraphicsAssets.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace zxp::tray {

namespace {

using win::BOOL;

BOOL b(bool value)
{
    return value ? 1 : 0;
}

std::u16string installFolder()
{
    std::array<char16_t, 4096> buffer{};
    if (!ZxpFEApi_QueryInstallDir(buffer.data(), static_cast<std::uint32_t>(buffer.size())))
        return {};
    return std::u16string(buffer.data());
}

class LibraryTrayCalls final : public TrayCalls
{
public:
    std::uint32_t waitForServiceStart() override { return Internal_Zxp_WaitForServiceStart(); }
    std::uint32_t initialise() override { return static_cast<std::uint32_t>(Zxp_Initialise()); }
    void uninitialise() override { Zxp_Uninitialise(); }
    std::uint32_t lastError() override { return Internal_Zxp_GetLastError(); }
    std::uint32_t findFirstToken(std::uint32_t* serial) override { return Zxp_FindFirstToken(serial); }
    std::uint32_t isTokenSetup(std::uint32_t serial) override { return Zxp_IsTokenSetup(serial); }
    std::uint32_t logout(std::uint32_t serial) override { return Zxp_Logout(serial); }
    std::uint32_t addTokenEventWindow(void* window, std::uint32_t message) override
    {
        return Zxp_AddTokenEventNotifyMessage(window, message);
    }
    std::uint32_t removeTokenEventWindow(void* window) override { return Zxp_RemoveTokenEventNotifyMessage(window); }
    std::uint32_t passwordExpiration(std::uint32_t serial, std::uint32_t* ageLimitDays, std::uint64_t* stamp) override
    {
        return Zxp_GetPasswordExpirationDetails(serial, ageLimitDays, stamp);
    }
    bool isRemoteSession() override { return Zxp_IsTerminalServerSession() != 0; }

    bool installNeedsReboot() override { return ZxpFEApi_TestInstallNeedsReboot() == 1; }
    bool grabSingleInstance() override { return ZxpFEApi_GrabSingleInstanceMutex() != 0; }
    void releaseSingleInstance() override { ZxpFEApi_ReleaseSingleInstanceMutex(); }
    bool assetsPresent() override { return ZxpFEApi_ZxpGrAss_GetHandle() != nullptr; }
    void explorerRefresh() override { ZxpFEApi_ForceWindowsExplorerRefresh(); }
    void installDesktopShredder(bool shown) override { (void)shredder::InstallDesktopShredder(shown); }
    void migrateUserSettings() override { ZxpFEApi_MigrateHKCURegistrySettings(); }
    void importUserSettings() override { ZxpFEApi_ImportHKCUSettings(); }
    void exportUserSettings() override { ZxpFEApi_ExportHKCUSettings(); }
    std::uint32_t insertTokenAndResolveLogin(std::uint32_t* loggedInSerial) override
    {
        std::uint32_t inserted = 0;
        return ZxpFEApi_InsertSWTokenAndResolveLoginState(&inserted, loggedInSerial);
    }
    void cleanDecryptedDocuments() override { ZxpFEApi_LaunchAndDeleteDocumentOnClose(nullptr); }
    std::uint32_t autoLogin(std::uint32_t* serial) override { return ZxpFEApi_AutoLogin(serial); }
    bool isEnterpriseClient() override { return ZxpFEApi_IsEnterpriseClient() != 0; }
    bool isAdministrator() override { return ZxpFEApi_IsNTAdministrator() != 0; }
    bool isOfflineStandalone() override { return ZxpFEApi_IsOfflineStandaloneMode() != 0; }
    bool runsAsRoot() override { return ::geteuid() == 0; }
    bool haveSetupToken() override { return ZxpFEApi_HaveSetupToken() != 0; }
    bool policyTest(std::uint32_t serial, std::uint32_t mask) override
    {
        return ZxpFEApi_Policy_TestFlagsAbsolute(serial, mask) != 0;
    }
    bool policyDisableLogoutUi(std::uint32_t serial) override
    {
        return ZxpFEApi_Policy_DisableUserLogoutUI(serial) != 0;
    }
    bool showWelcomeBubble() override { return ZxpFEApi_TestShouldShowWelcomeBubble() != 0; }
    bool showSplashAtStartup() override { return ZxpFEApi_ShowSplashScreenAtStartup(1) != 0; }
    bool showLoginBoxAtStartup() override { return ZxpFEApi_ShowLoginBoxAtStartup(1) != 0; }
    bool showLoginBoxOnTokenArrival() override { return ZxpFEApi_ShowLoginBoxOnTokenArrival(1) != 0; }
    std::uint32_t settingsChanged(bool reset) override { return ZxpFEApi_Test_HaveSettingsChanged(b(reset)); }
    std::uint32_t querySetting(const char16_t* name, std::uint32_t defaultValue) override
    {
        return Internal_ZxpFEApi_QuerySetting(name, defaultValue);
    }
    std::uint32_t queryUserSetting(const char16_t* name, std::uint32_t defaultValue) override
    {
        return Internal_ZxpFEApi_QueryHKCUSetting(name, defaultValue);
    }
    std::uint32_t queryMachineSetting(const char16_t* name, std::uint32_t defaultValue) override
    {
        return ZxpFEApi_QuerySettingEx(win::HKEY_LOCAL_MACHINE, name, defaultValue);
    }
    std::uint32_t canLogout() override { return ZxpFEApi_Block_CanFrontEndLogout(); }
    std::uint32_t isSessionInactive(std::uint32_t milliseconds) override
    {
        return ZxpFEApi_IsSessionInactive(milliseconds);
    }
    bool isScreenSaverActive() override { return ZxpFEApi_IsScreenSaverActive() != 0; }

    std::uint32_t policyFlags(std::uint32_t serial, std::uint32_t* flags) override
    {
        return ZxpFEApi_Policy_GetFlagsAbsolute(serial, flags);
    }
    std::uint32_t helpDeskMenuText(std::u16string& text) override
    {
        std::array<char16_t, 32> menu{};
        const std::uint32_t status =
            ZxpFEApi_QueryHelpdeskInfo(menu.data(), static_cast<std::uint32_t>(menu.size()), nullptr, 0, nullptr, 0);
        text = status == 0 ? std::u16string(menu.data()) : std::u16string();
        return status;
    }
    bool policyDisablePasswordChangeUi(std::uint32_t serial) override
    {
        return ZxpFEApi_Policy_DisableUserPasswordChangeUI(serial) != 0;
    }
    bool policyDisableKeyTransferUi(std::uint32_t serial) override
    {
        return ZxpFEApi_Policy_DisableKeyTransferUI(serial) != 0;
    }
    void fdeState(bool* installed, bool* recovery) override
    {
        BOOL inUse = 0;
        BOOL inRecovery = 0;
        if (ZxpFEApi_QueryFDEState(&inUse, &inRecovery) != 0)
            inUse = inRecovery = 0;
        *installed = inUse != 0;
        *recovery = inRecovery != 0;
    }
    bool clipboardHasText() override
    {
        int empty = 1;
        return ZXPMAF_Clipboard_IsEmpty(&empty) == 0 && empty == 0;
    }
    bool canEncryptRme(std::uint32_t serial) override { return ZxpFEApi_Policy_CanEncryptRME(serial) != 0; }
    bool rmeOpen(std::uint32_t serial) override { return ZxpFEApi_Policy_RMEOpen(serial) != 0; }
    bool rmeSuspended(std::uint32_t serial) override { return ZxpFEApi_Policy_IsRMESuspended(serial) != 0; }
    bool canSuspendRme(std::uint32_t serial) override
    {
        return ZxpFEApi_Policy_CanSuspendRME(serial, nullptr, nullptr) != 0;
    }
    std::uint32_t doubleClickAction() override { return ZxpFEApi_GetTrayDoubleClickAction(1); }

    void runVdMan(bool automount) override { ZxpFEApi_RunVDMan(b(automount)); }
    void checkFdeForceChangePassword() override { ZxpFEApi_CheckForFDEForceChangePassword(); }
    void manageFde() override { ZxpFEApi_ManageFDE(); }
    void manageRme(bool hide) override { ZxpFEApi_ManageRME(b(hide)); }
    void recoverFde() override { ZxpFEApi_RecoverFDE(); }
    void changeFdePassword() override { ZxpFEApi_ChangeFDEUserPassword(); }
    void runZovo() override { ZxpFEApi_RunZovo(); }
    void launchZxpLoy() override { ZxpFEAPI_LaunchZxpLoy(); }
    void runEnterpriseClient() override { ZxpFEApi_RunEnterpriseClient(); }
    bool isUpdaterAllowed() override { return ZxpFEApi_IsUpdaterAllowed() != 0; }
    bool isUpdaterRunning() override { return ZxpFEApi_IsUpdaterRunning() != 0; }
    void runUpdater(bool checkRunning, bool startup, bool manual, bool clean) override
    {
        ZxpFEApi_RunUpdater(b(checkRunning), b(startup), b(manual), b(clean));
    }
    void updaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum) override
    {
        ZxpFEApi_Get_UpdaterPostponeValues(postpone, maximum);
    }
    bool updaterCanPostponeEx(std::int64_t postpone, std::int64_t maximum) override
    {
        return ZxpFEApi_Check_UpdaterCanPostponeEx(postpone, maximum) != 0;
    }
    bool updaterCanPostpone() override { return ZxpFEApi_Check_UpdaterCanPostpone() != 0; }
    void doStartupTasks() override { ZxpFEApi_DoStartupTasks(nullptr, nullptr, nullptr, nullptr); }
    void runKeyFileBackup() override { ZxpFEApi_RunKeyFileBackupAndShowManual(1); }
    void runKeyFileUtility() override { ZxpFEApi_RunKeyFileUtility(); }
    std::uint32_t startProgram(const std::string& name, const std::vector<std::string>& args) override
    {
        return platform::startProgram(name, args);
    }
    bool runKeyTransferWizard(std::uint32_t serial, WindowHandle owner) override
    {
        using RunWizard = std::uint32_t (*)(std::uint32_t, WindowHandle);
        static void* library = [] {
            const auto folder = platform::toUtf8(installFolder());
            if (!folder)
                return static_cast<void*>(nullptr);
            const std::filesystem::path path = std::filesystem::path(*folder) / "libzxpktw64.so";
            return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }();
        if (library == nullptr)
            return false;
        auto run = reinterpret_cast<RunWizard>(::dlsym(library, "ZXPKTW_RunWizard"));
        if (run == nullptr)
            return false;
        (void)run(serial, owner);
        return true;
    }
    void openFolder(const std::string& path) override { (void)platform::openDocument(path); }
    std::string virtualDiskLibraryPath() override
    {
        const auto folder = platform::toUtf8(installFolder());
        return folder ? (std::filesystem::path(*folder) / "libzxpvdapi.so").string() : std::string();
    }
    std::u16string vdManagerTitle() override
    {
        std::array<char16_t, 256> buffer{};
        if (ZxpFEAPI_ZxpRLMgr_LoadString(u"ZxpVDMan", 158, buffer.data(), 255) != 0 && buffer[0] != 0)
            return std::u16string(buffer.data());
        return vdman::kBuiltinWindowTitle;
    }
    std::uint32_t enterPassword(WindowHandle owner, const std::u16string& prompt, std::uint8_t* digest) override
    {
        return ZxpFEApi_EnterPassword(owner, prompt.c_str(), digest);
    }
    std::uint32_t findEncryptionKey(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId) override
    {
        return Zxp_FindEncryptionKey(serial, keyId, keySubId, nullptr);
    }

    std::uint32_t clipboardEncrypt(WindowHandle owner) override { return ZXPMAF_Clipboard_Encrypt(owner); }
    std::uint32_t clipboardDecrypt(WindowHandle owner) override { return ZXPMAF_Clipboard_Decrypt(owner, 0); }
    std::uint32_t clipboardClear() override { return ZXPMAF_Clipboard_Clear(); }
    void runTextEncryption() override { ZxpFEApi_RunTextEncryption(); }
    void reportWithText(WindowHandle owner, std::uint32_t status, const std::u16string& text) override
    {
        ZxpFEApi_ZxpErr_DisplayErrorMsg(owner, status, text.c_str());
    }

    void reportDirect(const std::u16string& caption, const std::u16string& message, std::uint32_t icon) override
    {
        ZxpFEApi_DisplayErrorMsgsDirect(nullptr, caption.c_str(), message.c_str(), message.c_str(), icon, 0);
    }
    void reportStatus(std::uint32_t status, std::uint32_t extended, const std::u16string& leading) override
    {
        ZxpFEApi_ZxpErr_DisplayErrorMsgs(nullptr, status, extended, leading.c_str());
    }
    void reportOne(std::uint32_t status) override { ZxpFEApi_ZxpErr_DisplayErrorMsg(nullptr, status, nullptr); }
    void reportContext(WindowHandle owner, std::uint32_t status, const std::u16string& context) override
    {
        ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(owner, status, context.c_str());
    }
    void reportWithContext(std::uint32_t status, std::uint32_t extended, const std::u16string& context) override
    {
        ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(nullptr, status, extended, context.c_str());
    }
    std::uint32_t login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut) override
    {
        return ZxpFEApi_Login(owner, serial, serialOut);
    }
    void showSetupRefusal(WindowHandle owner) override { ZxpFEApi_ShowSetupRefusalMessage(owner); }
    std::uint32_t showExitTimedWarning(WindowHandle owner) override { return ZxpFEApi_ShowExitTimedWarning(owner, 1); }
    void showInactivityWarning(WindowHandle owner) override { ZxpFEApi_ShowInactivityWarning(owner); }
    std::uint32_t canChangePassword(std::uint32_t serial) override
    {
        return ZxpFEApi_ZxpCanChangeUserPassword_Helper(serial);
    }
    std::uint32_t changePassword(WindowHandle owner, std::uint32_t serial) override
    {
        return ZxpFEApi_ChangePassword(owner, serial);
    }
    void showSplash(WindowHandle owner, std::uint32_t serial, std::uint32_t milliseconds) override
    {
        ZxpFEApi_ShowSplashScreen(owner, serial, milliseconds);
    }
    void aboutBox(WindowHandle owner, std::uint32_t serial) override { ZxpFEApi_AboutBox(owner, serial); }
    void showHelp() override { ZxpFEApi_ShowHelpFile(nullptr); }
    void keyManager(WindowHandle owner, std::uint32_t serial) override { ZxpFEApi_KeyManager(owner, serial); }
    void showHelpDesk() override { ZxpFEApi_ShowHelpDeskInfo(nullptr); }
    void askSuspendPolicy(WindowHandle owner, std::uint32_t serial) override
    {
        ZxpFEApi_AskSuspendRMEPolicy(owner, serial);
    }
    void reEnablePolicy(std::uint32_t serial) override { ZxpFEApi_Policy_ReEnableRME(serial); }

    void log(const std::u16string& line) override
    {
        std::array<char16_t, 4096> path{};
        if (ZxpFEApi_MakeLogFilePath(path.data(), static_cast<std::uint32_t>(path.size()), u"ZxpFE.log") != 0)
            return;
        ZxpFEApi_Log(path.data(), u"%s\n", line.c_str());
    }

    void tellTerminal(const std::u16string& line) override
    {
        std::fprintf(stderr, "ZxpFE: %s\n", platform::toUtf8Lossy(line).c_str());
        std::fflush(stderr);
    }

    QIcon loadIcon(std::uint32_t id) override { return ui::res::GraphicsAssets::instance().icon(id); }
};

} // namespace

TrayCalls& libraryTrayCalls()
{
    static LibraryTrayCalls calls;
    return calls;
}

} // namespace zxp::tray
