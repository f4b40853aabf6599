#pragma once
// The network provider library zxpwpflt: its exports and the records they read. The login system's
// side (pam_zxpwpflt.so) calls the two notifications with what a logon or a password change brought;
// the library keeps the pre-boot password of the single-sign-on user who logged in at the pre-boot
// prompt in step through the machine service. Both notifications always answer 0: the provider never
// decides a logon or a change.
#include <cstdint>

extern "C" {

// A counted UTF-16 string; Length and MaximumLength in bytes.
struct ZxpUnicodeString
{
    std::uint16_t Length;
    std::uint16_t MaximumLength;
    char16_t* Buffer;
};

// The interactive-logon record the notifications read: domain, user and password.
struct ZxpInteractiveLogon
{
    std::uint32_t MessageType; // 2: interactive logon
    ZxpUnicodeString LogonDomainName;
    ZxpUnicodeString UserName;
    ZxpUnicodeString Password;
};

// What the logon session says of itself: its logon type (2 interactive, 3 network, 10 remote
// interactive, ...) and the account's SID as a string.
struct ZxpLogonSession
{
    std::uint32_t LogonType;
    const char16_t* Sid;
};

__attribute__((visibility("default"))) std::uint32_t NPGetCaps(std::uint32_t index);
__attribute__((visibility("default"))) std::uint32_t
NPLogonNotify(const ZxpLogonSession* logonId, const char16_t* authentInfoType, const void* authentInfo,
              const char16_t* previousAuthentInfoType, const void* previousAuthentInfo, const char16_t* stationName,
              void* stationHandle, char16_t** logonScript);
__attribute__((visibility("default"))) std::uint32_t
NPPasswordChangeNotify(const char16_t* authentInfoType, const void* authentInfo,
                       const char16_t* previousAuthentInfoType, const void* previousAuthentInfo,
                       const char16_t* stationName, void* stationHandle, std::uint32_t changeInfo);
// HRESULTs: 0, or a registry error as 0x8007xxxx.
__attribute__((visibility("default"))) std::int32_t DllRegisterServer(void);
__attribute__((visibility("default"))) std::int32_t DllUnregisterServer(void);

} // extern "C"

namespace zxp::sso {
// The station name of a logon at the machine's own seat; any other name makes both notifications
// do nothing.
inline constexpr char16_t kInteractiveStation[] = u"WinSta0";
inline constexpr char16_t kInteractiveAuthType[] = u"MSV1_0:Interactive";
} // namespace zxp::sso
