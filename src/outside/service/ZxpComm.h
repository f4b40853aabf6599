#pragma once
// ZxpComm64: the service client library. Every call is one request to zxpsrv, which knows the
// caller by its kernel credentials. Results are the system's 32-bit codes: 0 success, except that
// ZXPCOMM_FDE_IsEFI and ZXPCOMM_FDE_CheckUninstallConditions answer 0xC00C0001 for "BIOS" and
// "full-disk encryption in use". A service that cannot be reached answers 0xE0000426. Records go
// into caller buffers, except the layout block, which belongs to the library until released.
// Every function may be called from several threads at once.
#include <cstdint>

#if defined(ZXPCOMM64_BUILDING)
#define ZXPCOMM64_API extern "C" __attribute__((visibility("default")))
#else
#define ZXPCOMM64_API extern "C"
#endif

// Service presence and binding.
ZXPCOMM64_API int ZXPCOMM_IsServiceRunning(void);
ZXPCOMM64_API int ZXPCOMM_WaitForServiceStart(void);
// The service's state in the service manager's numbers (1 stopped, 2 start pending, 3 stop pending,
// 4 running, 5-7 continue pending, pause pending, paused) and a wait hint in milliseconds. Taken
// from whether the service answers: 4 when it does, else 1.
ZXPCOMM64_API std::uint32_t ZXPCOMM_QueryServiceState(std::uint32_t* state, std::uint32_t* waitHint);
// The argument is the caller's account as its process token gives it; the service never trusts it
// and takes the caller from the socket.
ZXPCOMM64_API int ZXPCOMM_InitDLL(const void* userSid);
ZXPCOMM64_API std::uint32_t ZXPCOMM_SetSessionID(std::uint32_t sessionId);
ZXPCOMM64_API std::uint32_t ZXPCOMM_SetOutlookVersion(std::uint32_t majorVersion);
// The start-up tasks (ordinal 2): registers the caller's session with the service.
ZXPCOMM64_API std::intptr_t ZXPCOMM_StartupTasks(void* first, void* second, void* third, void* fourth);

// Machine settings under HKEY_LOCAL_MACHINE\Software\Zentrox\Client. Types 1 and 2 count
// characters, type 3 bytes; 4 and 11 take the number; 0xFFFFFFFF deletes the value.
ZXPCOMM64_API std::uint32_t ZXPCOMM_CORE_MakeAdjustments(const char16_t* subKey, const char16_t* valueName,
                                                         std::uint32_t type, std::uint64_t integer, const void* data,
                                                         std::uint32_t count);
ZXPCOMM64_API std::uint32_t ZXPCOMM_CORE_SetAdminClientTimeStamp(std::uint64_t deadline, std::uint64_t nextWarning);

// Machine and disk state.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_IsEFI(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_IsSecureBoot(std::uint32_t* state);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CheckUninstallConditions(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetRecoveryState(void);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetNewWorkstationID(std::uint8_t* guid /* 16 */, std::uint32_t* earlierId);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetBootDisk(std::uint32_t* disk);
ZXPCOMM64_API std::uint32_t ZXPCOMM_GetLayoutInfo(std::uint32_t disk, void** block, std::uint32_t* size,
                                                  std::uint64_t* diskLength);
ZXPCOMM64_API void ZXPCOMM_ReleaseLayoutInfo(void* block);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_QueryProgressEx(std::uint32_t disk, std::uint64_t* done, std::uint64_t* total,
                                                        std::uint8_t* state, std::uint8_t* second);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetStatusData(std::uint32_t disk, std::uint8_t* buffer, std::uint32_t size);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetEFILoaderVersion(std::uint32_t* word);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_CheckGeneralCompatability(std::uint32_t* flags);
ZXPCOMM64_API std::uint32_t
ZXPCOMM_FDE_CheckGeneralCompatabilityEverSoSlightlyMoreSpecifically(std::uint32_t* driverBits,
                                                                    std::uint32_t* loaderBits);
// 0 when the check ran; `verdict` 0 when the disk may be encrypted, else the reason.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_PreCheck(std::uint32_t flags, std::uint32_t disk, std::uint32_t mask,
                                                 std::uint32_t scheme, std::uint32_t* verdict);
ZXPCOMM64_API std::uint32_t ZXPCOMM_VolumeBitlockerStatus(std::uint8_t driveIndex, std::uint32_t* status);

// Pre-boot users and this boot's login.
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetUserLimit(std::uint32_t* limit);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetUserList(std::uint8_t* buffer, std::uint32_t* size);
ZXPCOMM64_API std::uint32_t ZXPCOMM_FDE_GetHookInfo(std::uint8_t* record /* 90 */);

// Removable-media policy suspension of a token (the context of the token library).
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_GetSuspendPolicyState(std::uint64_t context, std::uint32_t* state);
ZXPCOMM64_API std::uint32_t ZXPCOMM_TOKEN_SuspendPolicy(std::uint64_t context, std::uint32_t minutes);
