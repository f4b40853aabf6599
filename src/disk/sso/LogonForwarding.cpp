/*
 * Decides whether a logon or a password change concerns the user who logged in before boot, and if
 * so passes it to the service through ProviderCalls. Both notifications first drop whatever is not
 * interactive at the seat, weigh what this boot has already recorded, and match the service's hook
 * record against its user list to find the pre-boot user. What the boot has handled is recorded
 * before the service is called, and that call gives back no result.
 */
#include "disk/sso/LogonForwarding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ByteOrder.h"
#include "platform/text/Text.h"

namespace zxp::sso {

namespace {

constexpr std::uint32_t kUserListTag = 0x4645554C; // "LUEF"
constexpr std::size_t kUserListHead = 12;
constexpr std::size_t kUserEntrySize = 58;
constexpr std::size_t kNameBytes = 20;
// Offsets into the 90-byte hook record; the kCredentialDigestSize bytes read from 42 on must end
// within it.
constexpr std::size_t kHookUserIndex = 16;
constexpr std::size_t kHookDigest = 42;

bool interactiveType(std::u16string_view type)
{
    return platform::equalsNoCase(type, u"MSV1_0:Interactive") || platform::equalsNoCase(type, u"Kerberos:Interactive");
}

bool interactiveLogon(std::uint32_t type)
{
    return type == 2 || type == 10 || type == 11 || type == 12;
}

// A change is followed for the account that logged on first in this boot, or for anyone while
// none is recorded.
bool anotherAccountsChange(ProviderCalls& calls, std::u16string_view user)
{
    // The recorded account is compared only once a change has been recorded; before that, a change
    // passes for any account.
    if (!calls.changeHandled())
        return false;
    const auto recorded = calls.handledUser();
    return recorded && !platform::equalsNoCase(*recorded, user);
}

// The hook record carries the pre-boot credential digest: wiped when done.
struct HookedUser
{
    // Not copyable, so the destructor wipes the one copy of the digest this type holds.
    HookedUser() = default;
    HookedUser(const HookedUser&) = delete;
    HookedUser& operator=(const HookedUser&) = delete;
    ~HookedUser() { secureWipe(hook.data(), hook.size()); }
    std::array<std::uint8_t, 90> hook{};
    PreBootUser user;
};

bool loggedInPreBootUser(ProviderCalls& calls, HookedUser& found)
{
    if (!calls.hookInfo(found.hook))
        return false;
    const std::uint32_t limit = calls.userLimit().value_or(kDefaultUserLimit);
    // The default limit of 10 gives 10 * 58 + 70 = 650 bytes, zeroed, so entries the service
    // leaves unwritten read as unused.
    std::vector<std::uint8_t> list(kUserEntrySize * std::size_t{limit} + 70, 0);
    if (!calls.userList(list))
        return false;
    const auto user = hookUser(list, limit, found.hook[kHookUserIndex]);
    if (!user)
        return false;
    found.user = *user;
    return true;
}

} // namespace

std::optional<PreBootUser> hookUser(std::span<const std::uint8_t> list, std::uint32_t limit, std::uint8_t hookIndex)
{
    if (list.size() < kUserListHead || loadLe32(list.data()) != kUserListTag)
        return std::nullopt;
    // The size check above keeps this subtraction from wrapping. A 650-byte list fits (650 - 12) /
    // 58 = 11 entries; with limit 10, a claimed count of 200 is cut to 10.
    const std::size_t fits = (list.size() - kUserListHead) / kUserEntrySize;
    const std::size_t count = std::min<std::size_t>({loadLe32(list.data() + 8), limit, fits});
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = list.data() + kUserListHead + i * kUserEntrySize;
        if (loadLe32(entry) == 0 || entry[53] != hookIndex)
            continue;
        const char* name = reinterpret_cast<const char*>(entry + 4);
        return PreBootUser{std::string(name, ::strnlen(name, kNameBytes)), loadLe32(entry + 32)};
    }
    return std::nullopt;
}

bool notifyLogon(ProviderCalls& calls, const LogonContext& context, const LogonAccount& account,
                 const LogonAccount* previous)
{
    if (!interactiveType(context.authType) || !context.interactiveStation || !interactiveLogon(context.logonType))
        return false;
    // One logon per boot sends the record; later ones only when they brought a password change.
    if (calls.logonHandled() && previous == nullptr)
        return false;
    HookedUser hooked;
    // Without the single sign-on type, a user still passes when bit 0x10 of the hook's first byte
    // is set.
    if (!loggedInPreBootUser(calls, hooked) ||
        (hooked.user.authType != kSsoAuthType && (hooked.hook[0] & kHookForwardAnyUser) == 0))
        return false;
    // A pair of names the record cannot hold is not sent at all: a cut name would tie the pre-boot
    // user to another account.
    AuthParams record{};
    if (!buildAuthParams(account.user, account.domain, record))
        return false;
    // Nothing is recorded until the names are known to fit, so a logon refused above does not use
    // up this boot's one logon.
    if (previous != nullptr) {
        if (anotherAccountsChange(calls, account.user))
            return false;
        calls.recordChange();
    } else {
        calls.recordLogon(account.user, context.sid);
    }
    // Only the new password is digested; the previous account matters here by its presence alone.
    const SecureBuffer digest = credentialDigest(account.password);
    calls.setUserAuthParams(hooked.user.name, {hooked.hook.data() + kHookDigest, kCredentialDigestSize}, digest.span(),
                            record);
    secureWipe(record.data(), record.size());
    return true;
}

bool notifyPasswordChange(ProviderCalls& calls, const LogonContext& context, const LogonAccount& account,
                          const LogonAccount& previous)
{
    if (!context.interactiveStation || !interactiveType(context.authType))
        return false;
    if (anotherAccountsChange(calls, account.user))
        return false;
    // Recorded ahead of the checks below, so a change counts as handled even when it is not
    // forwarded.
    calls.recordChange();
    if (!calls.encryptionInUse())
        return false;
    HookedUser hooked;
    // The hook's forward-any-user flag has no say here, unlike in notifyLogon.
    if (!loggedInPreBootUser(calls, hooked) || hooked.user.authType != kSsoAuthType)
        return false;
    std::u16string name;
    // Widened byte by byte; unsigned char keeps 0xE9 as U+00E9, where a signed char would turn it
    // into 0xFFE9.
    for (const unsigned char c : hooked.user.name)
        name.push_back(c);
    calls.changePassword(name, previous.password, account.password);
    return true;
}

} // namespace zxp::sso
