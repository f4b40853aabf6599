#pragma once
// What the enterprise client reads from the registry at start: whether the machine is managed, the
// server and its message texts under HKLM Software\Zentrox\Client\CentralCtrl, the machine policy
// words, the log file's place, roaming mode and whether full-disk encryption may start. Text values
// count only as REG_SZ or REG_EXPAND_SZ of even length ending in a terminator and within their
// limit; an overlong text is invalid, never cut. Reading never writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace zxp::enterprise {

inline constexpr char16_t kCentralCtrlKey[] = u"Software\\Zentrox\\Client\\CentralCtrl";
inline constexpr std::uint32_t kFullDiskNotAllowed = 0xC00B0012;

struct EnterpriseSettings
{
    std::u16string companyUid;
    std::u16string server;
    std::u16string serverPath; // empty, or ending in '/'
    std::uint32_t port = 0;
    bool secure = false;
    std::u16string commsTimeoutWarnMsg;
    std::u16string commsTimeoutMsg;
    std::u16string keyFilePostponeMsg;
    bool commsExpiry = false;
    std::uint32_t commsExpiryDays = 0;
    std::uint32_t commsExpiryAction = 1;
    std::uint32_t commsExpiryWarnDays = 27;
    std::uint32_t checkPeriodMins = 60;
};

struct PolicyWords
{
    std::uint32_t config1 = 0;
    std::uint32_t config2 = 0;
    std::uint32_t configOptions = 0;
    std::uint32_t useWindowsPassword = 0;
};

// The way the workstation's identity is kept (see Identity.h).
enum class IdentityMode
{
    Normal,
    RemoteDesktopProtected,   // per-user values sealed by the platform's protect layer
    RemoteDesktopAlternative, // per-user values in the crypto-core device's format (mandatory profiles)
};

inline constexpr std::uint32_t kProfileTemporary = 1;
inline constexpr std::uint32_t kProfileRoaming = 2;
inline constexpr std::uint32_t kProfileMandatory = 4;

// The profile type: roaming when the home folder lies on a network file system, else 0. False when
// the home folder cannot be examined.
bool GetProfileType(std::uint32_t& type);

// DeploymentActive non-zero (four bytes of any type).
bool ReadDeploymentActive();
// ForceRoamingMode as a non-zero REG_DWORD, else the token library's remote-session answer.
bool IsRoamingMode(const std::function<bool()>& remoteSession);
// The token library's answer, for IsRoamingMode.
bool TokenLibraryRemoteSession();

// <user state>/Zenkey/Zentrox+/zxploy2.log, its folders made (0700) when missing; the bare file
// name when the user-state place is unknown.
std::filesystem::path GetLogFilePath();

PolicyWords ReadPolicyWords();

// Turns the two-character escapes \n, \r, \t and \" into their characters, in that order.
std::u16string UnescapeMessage(std::u16string text);

struct SettingsSources
{
    // The client's string table (strings 7, 8 and 10 are the message defaults).
    std::function<std::u16string(std::uint32_t)> loadString;
    // Establishes the workstation identity in the chosen mode; false when it could not.
    std::function<bool(IdentityMode mode, std::uint32_t profileType)> establishIdentity;
    std::function<bool()> remoteSession = TokenLibraryRemoteSession;
    std::function<bool(std::uint32_t&)> profileType = GetProfileType;
};

// Reads the identity and the CentralCtrl values. False when the key does not open, the company id
// or the server is missing or invalid, or the identity could not be established (the other values
// are still read then).
bool ReadEnterpriseSettings(EnterpriseSettings& out, const SettingsSources& sources);

// 0 when full-disk encryption may start: the CentralCtrl key is missing, or Flags is a REG_DWORD
// with bit 0 clear; else 0xC00B0012.
std::uint32_t CheckFullDiskAllowed();

// HideActivityPopup (four bytes of any type) from HKLM CentralCtrl, replaced by HKCU's when present.
bool ReadHideActivityPopup();
// Writes HKCU's value (1 or 0) only when that key exists; false when it does not or the write fails.
bool WriteHideActivityPopup(bool hide);

} // namespace zxp::enterprise
