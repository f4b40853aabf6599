// The shared library carries every export under the name the programs bind to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <dlfcn.h>

namespace {

// Opens libZxpFEApi.so at run time and looks up each listed name with dlsym, so an export that is
// missing or spelled differently is reported by its own name. The path comes from the running test
// binary: /proc/self/exe links to it, and the library must lie in the same directory. The handle
// from dlopen serves every lookup and is closed last. After the list, one mangled C++ symbol must
// fail to resolve, which catches a build that makes internal symbols visible.
TEST(Exports, EveryNameIsExportedAsSpelled)
{
    // The library sits beside the programs, as in an installed suite.
    const std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libZxpFEApi.so").string();
    // RTLD_NOW resolves the library's undefined functions during the load, so a build with a
    // missing dependency fails here and not at some later call. RTLD_LOCAL keeps its symbols out
    // of the global scope; they are reached through this handle.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A fatal check, because the lookups below mean nothing without a handle: with glibc a null
    // handle equals RTLD_DEFAULT, and dlsym would search the program's global scope instead. The
    // dlerror text is fetched only when the check fails.
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The spelling is the contract, capitals included. The prefixes differ on purpose of the
    // check: ZxpFEApi_, ZxpFEAPI_, ZXPFEApi_ and Internal_ all occur, and dlsym compares names
    // exactly, so making them uniform here would look for other symbols. A new export is covered
    // only once its name is added. The list proves names, not signatures, since an unmangled name
    // carries no parameter types.
    const char* const names[] = {
        "ZxpFEApi_ZxpGrAss_GetHandle", "ZxpFEApi_ZxpGrAss_LoadBitmap", "ZxpFEApi_ZxpGrAss_LoadIcon",
        "ZxpFEApi_ZxpGrAss_LoadIconEx", "ZxpFEApi_ZxpRLMgr_GetDlgColour", "ZxpFEAPI_ZxpRLMgr_GetCurrentInstallLanguage",
        "ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLL", "ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLLEx",
        "ZxpFEAPI_ZxpRLMgr_LoadString", "ZxpFEAPI_ZxpRLMgr_LoadStringDIRECT", "ZxpFEApi_ShowHelpFile",
        "ZxpFEApi_GetVersion", "ZxpFEApi_Log", "ZxpFEApi_GetLogFolderLocation", "ZxpFEApi_MakeLogFilePath",
        "ZxpFEApi_ZxpErr_FormatErrorMsg", "ZxpFEApi_ZxpErr_DisplayErrorMsgs", "ZxpFEApi_ZxpErr_DisplayErrorMsg",
        "ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx", "ZxpFEApi_ZxpErr_DisplayErrorMsgCtx", "ZxpFEApi_DisplayErrorMsgsDirect",
        "ZxpFEApi_SettingExists", "ZxpFEApi_QuerySettingEx", "Internal_ZxpFEApi_QuerySetting",
        "Internal_ZxpFEApi_QueryHKCUSetting", "Internal_ZxpFEApi_SetHKCUSetting", "ZxpFEApi_ShowSplashScreenAtStartup",
        "ZxpFEApi_SetShowSplashScreenAtStartup", "ZxpFEApi_ShowTimedWarningOnExit", "ZxpFEApi_GetTrayDoubleClickAction",
        "ZxpFEApi_SetTrayDoubleClickAction", "ZxpFEApi_GetOutlookDeleteWarningAction",
        "ZxpFEApi_SetOutlookDeleteWarningAction", "ZxpFEApi_GetOutlookEncryptAndSendSetting",
        "ZxpFEApi_SetOutlookEncryptAndSendSetting", "ZxpFEApi_ShowLoginBoxAtStartup",
        "ZxpFEApi_ShowLoginBoxOnTokenArrival", "ZxpFEApi_IsEnterpriseClient", "ZXPFEApi_IsSelfEnrolmentEnabled",
        "ZxpFEApi_IsOfflineStandaloneMode", "ZxpFEApi_QueryInstallDir", "ZxpFEApi_KeepSettingsWithTokenStore",
        "ZxpFEApi_QueryLogStartup", "ZxpFEApi_QueryLogStartupPath", "ZxpFEApi_QueryHelpdeskInfo",
        "ZxpFEApi_ShowSetupRefusalMessage", "ZxpFEApi_Test_HaveSettingsChanged", "ZxpFEApi_ApplyPolicyToAdmin",
        "ZxpFEApi_Policy_ConvertKeyFilePolicyToMachinePolicy", "ZxpFEApi_Policy_ApplyTerminalServerFlags",
        "ZxpFEApi_Policy_GetFlagsAbsolute", "ZxpFEApi_Policy_TestFlagsAbsolute", "ZxpFEApi_Policy_CheckFlagsAbsolute",
        "ZxpFEApi_Policy_CanEncryptRME", "ZxpFEApi_Policy_RMEOpen", "ZxpFEApi_Policy_CanSuspendRME",
        "ZxpFEApi_Policy_IsRMESuspended", "ZxpFEApi_Policy_ReEnableRME", "ZxpFEApi_Policy_DisableKeyTransferUI",
        "ZxpFEApi_Policy_DisableUserPasswordChangeUI", "ZxpFEApi_Policy_DisableUserLogoutUI",
        "ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey", "ZxpFEApi_IsAllowedGroupCode", "ZxpFEApi_RunKeyFileBackup",
        "ZxpFEApi_RunKeyFileBackupAndShow", "ZxpFEApi_RunKeyFileBackupAndShowManual", "ZxpFEApi_RunKeyFileUtility",
        "ZxpFEApi_RunEnterpriseClient", "ZxpFEAPI_LaunchSelfEnrol", "ZxpFEAPI_LaunchZxpLoy", "ZxpFEApi_ManageFDE",
        "ZxpFEApi_ChangeFDEUserPassword", "ZxpFEApi_RecoverFDE", "ZxpFEApi_ManageRME", "ZxpFEApi_RunZovo",
        "ZxpFEApi_RunVDMan", "ZxpFEApi_RunTextEncryption", "ZxpFEApi_GrabSingleInstanceMutex",
        "ZxpFEApi_ReleaseSingleInstanceMutex", "ZxpFEApi_TestSingleInstanceMutex", "ZxpFEApi_Block_AcquireFrontEndLogout",
        "ZxpFEApi_Block_ReleaseFrontEndLogout", "ZxpFEApi_Block_CanFrontEndLogout", "ZxpFEApi_TestInstallNeedsReboot",
        "ZxpFEApi_TestShouldShowWelcomeBubble", "ZxpFEApi_InsertSWTokenAndResolveLoginState",
        "ZxpFEApi_GetLoggedInToken", "ZxpFEApi_HaveSetupToken", "ZxpFEApi_QueryFDEState",
        "ZxpFEApi_QueryCurrentFDEUserFlags", "ZxpFEApi_CheckForFDEForceChangePassword",
        "ZxpFEApi_UseAlternateStorageMechanism", "ZxpFEApi_AutoLogin_EnabledViaMachinePolicy",
        "ZxpFEApi_AutoLogin_IsEnabled", "ZxpFEApi_AutoLogin_Enable", "ZxpFEApi_AutoLogin_Update",
        "ZxpFEApi_AutoLogin_UpdateEx", "ZxpFEApi_AutoLogin_Remove", "ZxpFEApi_AutoLogin", "ZxpFEApi_ExportHKCUSettings",
        "ZxpFEApi_ImportHKCUSettings", "ZxpFEApi_MigrateHKCURegistrySettings", "ZxpFEApi_MigrateHKLMRegistrySettings",
        "ZxpFEApi_RunUpdater", "ZxpFEApi_IsUpdaterRunning", "ZxpFEApi_IsUpdaterAllowed",
        "ZxpFEApi_Get_UpdaterPostponeValues", "ZxpFEApi_Check_UpdaterCanPostpone", "ZxpFEApi_Check_UpdaterCanPostponeEx",
        "ZxpFEApi_DoStartupTasks", "ZxpFEApi_LaunchAndDeleteDocumentOnClose",
        "ZxpFEApi_IsFileUnderASecureOutlookTempFolder", "ZxpFEApi_ForceWindowsExplorerRefresh",
        "ZxpFEApi_IsNTAdministrator", "ZxpFEApi_GetCurrentPasswordCharW", "ZxpFEApi_FlipPasswordFlagW",
        "ZxpFEApi_DrawGradientWizardBar", "ZxpFEApi_GetAlgorithmForIDW", "ZxpFEApi_IsFolderEncrypted",
        "ZxpFEApi_GetRemoteSessionInfo", "ZxpFEApi_IsTerminalServerSession", "ZxpFEApi_GetTargetPassphraseScore",
        "ZxpFEApi_CalculatePassphraseScore", "ZxpFEApi_GetPassphraseScoreText", "ZxpFEApi_GetPassphrasePolicyHintText",
        // The key dialogs.
        "ZxpFEApi_Login", "ZxpFEApi_Picker", "ZxpFEApi_ChooseEncryptionKey", "ZxpFEApi_ChooseEncryptionKeyEx",
        "ZxpFEApi_KeyManager", "ZxpFEApi_ChangePassword", "ZxpFEApi_ZxpCanChangeUserPassword_Helper",
    };
    // The check in the loop is non-fatal, so one run lists all the missing names and still reaches
    // dlclose. A lookup through a handle also searches the libraries that this one depends on, so
    // a name defined in a dependency would pass as well.
    for (const char* name : names)
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    // Internals stay inside.
    EXPECT_EQ(::dlsym(library, "_ZN3zxp2ui13PromptService10messageBoxEP7QWidgetRK7QStringS6_j"), nullptr);
    ::dlclose(library);
}

} // namespace
