#pragma once
// The network provider's two notifications without the login system around them: a logon of a
// single sign-on user sends the account record and the credential digests to the service (the first
// logon of a boot, or any logon that brought a password change), a password change follows the
// account's pre-boot password along. Which pre-boot user logged in comes from the service's hook
// record and user list, neither of which is trusted beyond its own bounds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/sso/SsoRecord.h"
#include "platform/SecureBuffer.h"

namespace zxp::sso {

// What the notifications ask of the service (through its client library) and of the machine.
class ProviderCalls
{
public:
    virtual ~ProviderCalls() = default;
    // The 90-byte hook record; false when the service gave none.
    virtual bool hookInfo(std::span<std::uint8_t, 90> record) = 0;
    // The number of user slots; nothing when the service did not say.
    virtual std::optional<std::uint32_t> userLimit() = 0;
    // The tagged user list into `buffer` (sized by the caller); false when the service gave none.
    virtual bool userList(std::vector<std::uint8_t>& buffer) = 0;
    virtual void setUserAuthParams(const std::string& preBootUser, std::span<const std::uint8_t> preBootDigest,
                                   std::span<const std::uint8_t> windowsDigest, const AuthParams& record) = 0;
    // True when full-disk encryption is in use on the machine.
    virtual bool encryptionInUse() = 0;
    virtual void changePassword(const std::u16string& preBootUser, std::u16string_view oldPassword,
                                std::u16string_view newPassword) = 0;
    // The SSODone record of this boot.
    virtual bool logonHandled() = 0;
    virtual bool changeHandled() = 0;
    virtual std::optional<std::u16string> handledUser() = 0;
    virtual void recordLogon(std::u16string_view user, std::u16string_view sid) = 0;
    virtual void recordChange() = 0;
};

struct LogonAccount
{
    std::u16string domain;
    std::u16string user;
    std::u16string_view password; // the caller's, wiped by the caller
};

struct LogonContext
{
    std::u16string_view authType;    // "MSV1_0:Interactive" or "Kerberos:Interactive"
    bool interactiveStation = false; // a login stack at the machine's own seat, not su/sudo
    std::uint32_t logonType = 2;     // 2, 10, 11 or 12
    std::u16string_view sid;
};

// The pre-boot user the hook names: the first used entry of the list whose user index is the hook's,
// read no further than the list's count, the user limit and the buffer allow; the name stops at 20
// bytes. Nothing when no entry matches.
struct PreBootUser
{
    std::string name;
    std::uint32_t authType = 0;
};
std::optional<PreBootUser> hookUser(std::span<const std::uint8_t> list, std::uint32_t limit, std::uint8_t hookIndex);

// True when the record was sent.
bool notifyLogon(ProviderCalls& calls, const LogonContext& context, const LogonAccount& account,
                 const LogonAccount* previous);
// True when the change was forwarded.
bool notifyPasswordChange(ProviderCalls& calls, const LogonContext& context, const LogonAccount& account,
                          const LogonAccount& previous);

inline constexpr std::uint32_t kDefaultUserLimit = 10;
inline constexpr std::uint8_t kHookForwardAnyUser = 0x10;

} // namespace zxp::sso
