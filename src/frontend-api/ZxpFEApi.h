#pragma once
// The front-end API library: settings and policy, result codes and error text, launchers and named
// objects, token and disk-encryption state, the auto-login record, settings export and import, updater
// control, desktop utilities and passphrase scoring. Every program of the suite links it.
//
// All exports have C linkage and run on the caller's thread. Text is UTF-16 with buffer lengths in
// characters; a status is 0 for success or one of the system's result codes (FeApiCodes.h). BOOL
// results are TRUE (1) or FALSE (0).
#include "platform/WinTypes.h"
#include "platform/registry/Registry.h"
#include "ui/WindowHandle.h"

#include <cstdint>

#if defined(ZXPFEAPI_BUILDING)
#define ZXPFEAPI_EXPORT __attribute__((visibility("default")))
#else
#define ZXPFEAPI_EXPORT
#endif

// Images handed out by the asset exports; the caller frees them with the matching export.
typedef struct ZxpBitmapObject* ZxpBitmapHandle;
typedef struct ZxpIconObject* ZxpIconHandle;
// A loaded satellite (the texts of one program in the installed language); the caller frees it.
typedef struct ZxpSatelliteObject* ZxpSatelliteHandle;

extern "C" {

using zxp::win::BOOL;
using zxp::win::HKEY;

// ---- Library start-up, resources and logging ------------------------------------------------------
// Non-null when the graphics-asset bundle is loaded (it stands for the asset library's module handle).
ZXPFEAPI_EXPORT void* ZxpFEApi_ZxpGrAss_GetHandle(void);
ZXPFEAPI_EXPORT ZxpBitmapHandle ZxpFEApi_ZxpGrAss_LoadBitmap(std::uint32_t id);
ZXPFEAPI_EXPORT ZxpIconHandle ZxpFEApi_ZxpGrAss_LoadIcon(std::uint32_t id);
ZXPFEAPI_EXPORT ZxpIconHandle ZxpFEApi_ZxpGrAss_LoadIconEx(std::uint32_t id, int width, int height);
ZXPFEAPI_EXPORT void ZxpFEApi_ZxpGrAss_DeleteBitmap(ZxpBitmapHandle bitmap);
ZXPFEAPI_EXPORT void ZxpFEApi_ZxpGrAss_DestroyIcon(ZxpIconHandle icon);
// COLORREF layout: 0x00BBGGRR.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpRLMgr_GetDlgColour(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEAPI_ZxpRLMgr_GetCurrentInstallLanguage(void);
ZXPFEAPI_EXPORT ZxpSatelliteHandle ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLL(const char16_t* moduleName);
ZXPFEAPI_EXPORT ZxpSatelliteHandle ZxpFEAPI_ZxpRLMgr_GetSatelliteResourceDLLEx(const char16_t* fallbackPath,
                                                                               const char16_t* moduleName);
ZXPFEAPI_EXPORT void ZxpFEAPI_ZxpRLMgr_FreeSatelliteResourceDLL(ZxpSatelliteHandle satellite);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadStringFromSatellite(ZxpSatelliteHandle satellite, std::uint32_t id,
                                                                        char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadString(const char16_t* moduleName, std::uint32_t id,
                                                           char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEAPI_ZxpRLMgr_LoadStringDIRECT(const char16_t* libraryPath, std::uint32_t id,
                                                                 char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowHelpFile(WindowHandle owner);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetVersion(std::uint32_t* version, std::uint32_t* bugFix, std::uint32_t* build);
// printf-style, as the wide forms of the C library read it: %s is UTF-16 text, %S and %hs are UTF-8.
ZXPFEAPI_EXPORT int ZxpFEApi_Log(const char16_t* logFile, const char16_t* format, ...);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetLogFolderLocation(char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_MakeLogFilePath(char16_t* buffer, std::uint32_t length,
                                                       const char16_t* fileName);

// ---- Result codes and error text ------------------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpErr_FormatErrorMsg(std::uint32_t code, char16_t* buffer,
                                                             std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgs(WindowHandle owner, std::uint32_t code,
                                                               std::uint32_t secondCode, const char16_t* leading);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsg(WindowHandle owner, std::uint32_t code,
                                                              const char16_t* leading);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgsCtx(WindowHandle owner, std::uint32_t code,
                                                                  std::uint32_t secondCode, const char16_t* context);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpErr_DisplayErrorMsgCtx(WindowHandle owner, std::uint32_t code,
                                                                 const char16_t* context);
// The error report window (caption, message, details, system icon id, start expanded).
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_DisplayErrorMsgsDirect(WindowHandle owner, const char16_t* caption,
                                                              const char16_t* message, const char16_t* details,
                                                              std::uint32_t iconId, int startExpanded);

// ---- Settings store -------------------------------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_SettingExists(HKEY root, const char16_t* name);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QuerySettingEx(HKEY root, const char16_t* name, std::uint32_t defaultValue);
ZXPFEAPI_EXPORT std::uint32_t Internal_ZxpFEApi_QuerySetting(const char16_t* name, std::uint32_t defaultValue);
ZXPFEAPI_EXPORT std::uint32_t Internal_ZxpFEApi_QueryHKCUSetting(const char16_t* name, std::uint32_t defaultValue);
ZXPFEAPI_EXPORT BOOL Internal_ZxpFEApi_SetHKCUSetting(const char16_t* name, std::uint32_t value);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_ShowSplashScreenAtStartup(BOOL defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_SetShowSplashScreenAtStartup(BOOL show);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_ShowTimedWarningOnExit(std::uint32_t defaultQuickExit);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetTrayDoubleClickAction(std::uint32_t defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_SetTrayDoubleClickAction(std::uint32_t action);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetOutlookDeleteWarningAction(std::uint32_t defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_SetOutlookDeleteWarningAction(std::uint32_t action);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetOutlookEncryptAndSendSetting(std::uint32_t defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_SetOutlookEncryptAndSendSetting(std::uint32_t value);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_ShowLoginBoxAtStartup(BOOL defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_ShowLoginBoxOnTokenArrival(BOOL defaultValue);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsEnterpriseClient(void);
// The key-file login box: 0 and the serial logged in, 0x401C000A after Cancel or with no key-file.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Login(WindowHandle owner, std::uint32_t serial, std::uint32_t* serialOut);
// The key-file password change: 0 after a change, 0x401C000A after Cancel, 0xC01C0005 when not allowed.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ZxpCanChangeUserPassword_Helper(std::uint32_t serial);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ChangePassword(WindowHandle owner, std::uint32_t serial);
// The encryption key manager: 0xC01C0005 when policy hides it, else 0 however it ended.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_KeyManager(WindowHandle owner, std::uint32_t serial);
// The key generation wizard for one slot: 0 when a key was made, 0x401C000A when none was, the token
// library's refusal when keys may not be created, 0xC01C0006 while a wizard is open in this process.
// The pre-boot password set dialog. flags: 1 policy words given, 2 cancel allowed, 4 skip note, 8 fall
// back to US. The user name and texts may be string ids. The password goes out as UTF-8 with its zero
// byte (0xC01C000C when it does not fit); 0x401C000A when the dialog was cancelled.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_FDEPassSet(WindowHandle owner, const char16_t* userName, std::uint32_t flags,
                                                  std::uint32_t policyFlags, std::uint32_t policyStrength,
                                                  const char16_t* warning, const char16_t* information,
                                                  const char16_t* caption, std::uint8_t* digest, char* passwordOut,
                                                  std::uint32_t passwordSize, std::uint32_t* klidOut);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_KeyGenerateWizard(WindowHandle owner, std::uint32_t serial, std::uint8_t slot);
// The key and password chooser: 0 after a choice, 0x401C000A when cancelled; outputs may be null.
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Picker(WindowHandle owner, std::uint32_t serial, std::uint32_t* keyChosen,
                                              std::int32_t* slot, std::uint32_t* keySerialHigh,
                                              std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                                              std::uint32_t* attachmentKeySerialHigh,
                                              std::uint16_t* attachmentKeySerialLow, std::uint8_t* passwordDigest,
                                              std::uint32_t* encryptAttachments);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ChooseEncryptionKey(WindowHandle owner, std::uint32_t serial, std::int32_t* slot,
                                                           std::uint32_t* keySerialHigh, std::uint16_t* keySerialLow);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ChooseEncryptionKeyEx(WindowHandle owner, std::uint32_t serial,
                                                             std::int32_t* slot, std::uint32_t* keySerialHigh,
                                                             std::uint16_t* keySerialLow, std::int32_t* attachmentSlot,
                                                             std::uint32_t* attachmentKeySerialHigh,
                                                             std::uint16_t* attachmentKeySerialLow,
                                                             std::uint32_t* encryptAttachments);
ZXPFEAPI_EXPORT BOOL ZXPFEApi_IsSelfEnrolmentEnabled(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsOfflineStandaloneMode(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_QueryInstallDir(char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_KeepSettingsWithTokenStore(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QueryLogStartup(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QueryLogStartupPath(char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QueryHelpdeskInfo(char16_t* menuText, std::uint32_t menuTextLength,
                                                         char16_t* info, std::uint32_t infoLength, char16_t* url,
                                                         std::uint32_t urlLength);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ShowSetupRefusalMessage(WindowHandle owner);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Test_HaveSettingsChanged(BOOL reset);

// ---- Policy flags ---------------------------------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ApplyPolicyToAdmin(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Policy_ConvertKeyFilePolicyToMachinePolicy(std::uint32_t keyFileWord,
                                                                                  std::uint32_t machineWord);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Policy_ApplyTerminalServerFlags(std::uint32_t flags);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Policy_GetFlagsAbsolute(std::uint32_t serial, std::uint32_t* flags);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_TestFlagsAbsolute(std::uint32_t serial, std::uint32_t mask);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_CheckFlagsAbsolute(std::uint32_t serial, std::uint32_t mask,
                                                        std::uint32_t* maskedFlags);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_CanEncryptRME(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_RMEOpen(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_CanSuspendRME(std::uint32_t serial, std::int32_t* minutes, BOOL* mustLogIn);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_IsRMESuspended(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_ReEnableRME(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_DisableKeyTransferUI(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_DisableUserPasswordChangeUI(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_DisableUserLogoutUI(std::uint32_t serial);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Policy_StreamlineWithSingleEncryptionKey(std::uint32_t serial, BOOL requireBit19,
                                                                       std::uint8_t* slot, std::uint32_t* keyIdHigh,
                                                                       std::uint16_t* keySubIdLow);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_IsAllowedGroupCode(std::uint32_t serial);

// ---- Program launchers and named objects ----------------------------------------------------------
// Start results are the shell's instance values: above 32 on success.
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunKeyFileBackup(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunKeyFileBackupAndShow(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunKeyFileBackupAndShowManual(BOOL manual);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunKeyFileUtility(void);
ZXPFEAPI_EXPORT void ZxpFEApi_RunEnterpriseClient(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEAPI_LaunchSelfEnrol(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEAPI_LaunchZxpLoy(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_ManageFDE(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_ChangeFDEUserPassword(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RecoverFDE(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_ManageRME(BOOL hide);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunZovo(void);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunVDMan(BOOL automount);
ZXPFEAPI_EXPORT void ZxpFEApi_RunTextEncryption(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_GrabSingleInstanceMutex(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_ReleaseSingleInstanceMutex(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_TestSingleInstanceMutex(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Block_AcquireFrontEndLogout(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Block_ReleaseFrontEndLogout(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_Block_CanFrontEndLogout(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_TestInstallNeedsReboot(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_TestShouldShowWelcomeBubble(void);

// ---- Token, login and disk-encryption state -------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_InsertSWTokenAndResolveLoginState(std::uint32_t* insertedSerial,
                                                                         std::uint32_t* loggedInSerial);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetLoggedInToken(std::uint32_t* serial, BOOL* loggedIn);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_HaveSetupToken(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QueryFDEState(BOOL* inUse, BOOL* recovery);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_QueryCurrentFDEUserFlags(std::uint32_t* flags);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_CheckForFDEForceChangePassword(void);

// ---- Crypto-core device and auto-login record -----------------------------------------------------
ZXPFEAPI_EXPORT BOOL ZxpFEApi_UseAlternateStorageMechanism(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_AutoLogin_EnabledViaMachinePolicy(BOOL* tickedByDefault);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_AutoLogin_IsEnabled(std::uint32_t* options, BOOL* present);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_AutoLogin_Enable(BOOL enable);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AutoLogin_Update(std::uint32_t serial, const std::uint8_t* credential);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AutoLogin_UpdateEx(std::uint32_t serial, const std::uint8_t* credential,
                                                          std::uint32_t mode);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AutoLogin_Remove(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_AutoLogin(std::uint32_t* serial);

// ---- Settings export, import and migration --------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ExportHKCUSettings(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ImportHKCUSettings(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_MigrateHKCURegistrySettings(void);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_MigrateHKLMRegistrySettings(void);

// ---- Updater control and start-up tasks -----------------------------------------------------------
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_RunUpdater(BOOL checkRunning, BOOL startup, BOOL manual, BOOL clean);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsUpdaterRunning(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsUpdaterAllowed(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Get_UpdaterPostponeValues(std::int64_t* postpone, std::int64_t* maximum);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Check_UpdaterCanPostpone(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_Check_UpdaterCanPostponeEx(std::int64_t postpone, std::int64_t maximum);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_DoStartupTasks(void* first, void* second, void* third, void* fourth);

// ---- Desktop and shell utilities ------------------------------------------------------------------
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_LaunchAndDeleteDocumentOnClose(const char16_t* path);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsFileUnderASecureOutlookTempFolder(const char16_t* path, char16_t* folder,
                                                                  std::uint32_t length);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_ForceWindowsExplorerRefresh(void);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsNTAdministrator(void);
ZXPFEAPI_EXPORT char16_t ZxpFEApi_GetCurrentPasswordCharW(WindowHandle edit);
ZXPFEAPI_EXPORT std::intptr_t ZxpFEApi_FlipPasswordFlagW(WindowHandle edit, BOOL showText, char16_t passwordChar);
// `painter` is the QPainter the page paints with (its device context).
ZXPFEAPI_EXPORT int ZxpFEApi_DrawGradientWizardBar(WindowHandle dialog, int controlId, void* painter,
                                                   const char16_t* text);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_GetAlgorithmForIDW(std::uint32_t algorithm, char16_t* buffer, std::uint32_t length);
ZXPFEAPI_EXPORT BOOL ZxpFEApi_IsFolderEncrypted(const char16_t* folder);
ZXPFEAPI_EXPORT int ZxpFEApi_GetRemoteSessionInfo(void* first, void* second);
ZXPFEAPI_EXPORT int ZxpFEApi_IsTerminalServerSession(void);

// ---- Passphrase scoring ---------------------------------------------------------------------------
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_GetTargetPassphraseScore(std::uint32_t serial, std::uint32_t* flags,
                                                                std::uint32_t* strength);
ZXPFEAPI_EXPORT std::uint32_t ZxpFEApi_CalculatePassphraseScore(const char16_t* passphrase, std::uint32_t flags,
                                                                std::uint32_t strength, std::uint32_t* met);
ZXPFEAPI_EXPORT void ZxpFEApi_GetPassphraseScoreText(std::uint32_t flags, std::uint32_t strength, char16_t* buffer,
                                                     std::uint32_t size);
ZXPFEAPI_EXPORT void ZxpFEApi_GetPassphrasePolicyHintText(std::uint32_t met, std::uint32_t flags,
                                                          std::uint32_t strength, char16_t* buffer, std::uint32_t size);

} // extern "C"
