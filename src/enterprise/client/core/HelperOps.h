#pragma once
// Small operations the client's dialog, enrolment and command handlers share: the pre-boot user
// list, single sign-on for a pre-boot user, the auto-login credential, how a new key-file is bound
// to this workstation, and the text of a system error.
#include "platform/SecureBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zxp::enterprise {

inline constexpr std::size_t kFdeUserListHead = 12;
inline constexpr std::size_t kFdeUserEntrySize = 58;

struct FdeUserListBuffer
{
    std::vector<std::uint8_t> bytes; // 13 + 58 x limit bytes
    std::uint32_t limit = 0;
};

struct FdeListCalls
{
    std::function<std::uint32_t(std::uint32_t&)> userLimit;
    std::function<std::uint32_t(std::uint8_t*, std::uint32_t&)> userList;
};
FdeListCalls ServiceFdeListCalls();

// 0 and a fresh list; on failure the service's status, `out` unchanged when the limit could not be
// had and emptied when the list could not.
std::uint32_t GetFDEUserList(FdeUserListBuffer& out, const FdeListCalls& calls = ServiceFdeListCalls());

struct FdeListedUser
{
    std::uint32_t slotWord = 0; // 0: the entry is unused
    std::string name;           // at most 20 bytes
    std::uint32_t authType = 0;
    std::uint8_t assocSlot = 0; // the slot of the user's recovery companion
    std::uint8_t userIndex = 0;
};
// The entries a list holds, never more than its own count, the limit or the buffer allow.
std::vector<FdeListedUser> FdeUserListEntries(std::span<const std::uint8_t> list, std::uint32_t limit);

// Builds the single-sign-on record for the pre-boot user and hands it with the password's digest to
// the service; the record and the digest are wiped afterwards. 0xC00B000C when the names do not
// fit the record.
using SetUserAuthParamsCall = std::function<std::uint32_t(
    std::u16string_view fdeUser, std::span<const std::uint8_t, 20> credential, std::span<const std::uint8_t, 20> digest,
    std::uint32_t authType, std::uint32_t flags, std::span<const std::uint8_t> record)>;
// The service's call (ZXPCOMM_FDE_SetUserAuthParams).
SetUserAuthParamsCall ServiceSetUserAuthParams();
std::uint32_t SetFDEUserSSOParams(std::u16string_view fdeUser, std::u16string_view user, std::u16string_view domain,
                                  std::u16string_view password, std::span<const std::uint8_t, 20> credential,
                                  const SetUserAuthParamsCall& send = ServiceSetUserAuthParams());

// Stores the token's auto-login credential and switches auto-login on: the update's status, or
// 0xC01C0001 when it was stored but could not be switched on.
struct AutoLoginCalls
{
    std::function<std::uint32_t(std::uint32_t serial, const std::uint8_t* credential)> update;
    std::function<bool(bool)> enable;
};
AutoLoginCalls FrontEndAutoLoginCalls();
std::uint32_t UpdateAutoLoginCredential(std::uint32_t serial, const std::uint8_t* credential,
                                        const AutoLoginCalls& calls = FrontEndAutoLoginCalls());

// 1 (the key-file is locked to this workstation) when the token store lies on a local disk and
// neither the profile nor the session is roaming, else 2.
struct LockTypeSources
{
    std::function<bool(std::uint32_t&)> profileType;
    std::function<bool()> roamingMode;
    std::function<bool(std::filesystem::path&)> tokenStoreFolder;
    std::function<bool(const std::filesystem::path&)> onLocalDisk;
};
LockTypeSources SystemLockTypeSources();
std::uint32_t GetKeyFileLockType(const LockTypeSources& sources = SystemLockTypeSources());

// The system's text for an errno value, or the suite's text for one of its result codes.
std::u16string SystemErrorText(std::uint32_t code);

} // namespace zxp::enterprise
