// pam_zxpwpflt: the login system's side of the network provider. It tells the provider of each
// logon and password change at the machine's own seat, so that a single-sign-on user's pre-boot
// password follows the login password. It never decides anything: every entry point answers
// PAM_IGNORE.
//
// Stacking (see pam_zxpwpflt.example): after the password module in `auth`, so the token is the
// one that was checked; in `session`, where a successful logon ends; in `password` after the module
// that changes the password. At authentication the module only keeps a copy of the token (wiped when
// the handle ends); when the session opens — the logon succeeded — it hands the account and that
// password to NPLogonNotify; a password change hands the old and the new password to
// NPPasswordChangeNotify, and a logon that brought one also tells NPLogonNotify of the old password.
//
// Passwords come from PAM only, never from arguments or the environment; they are held in wiped
// memory and never logged. The module does nothing while the provider is not registered, for remote
// logons only the logon type tells (the provider ignores what is not at the seat), and inside
// set-user-ID programs (su, sudo, pkexec) the station is not the interactive one, so nothing is sent;
// the one exception is a user changing their own password with passwd (also what the desktop's
// settings run), which is the user's own change and follows as one made at the login screen.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include "disk/sso/DomainMembership.h"
#include "disk/sso/NetworkProvider.h"
#include "disk/sso/ProviderRegistration.h"
#include "disk/sso/SsoRecord.h"
#include "platform/SecureBuffer.h"

namespace {

using zxp::SecureBuffer;

constexpr char kTokenKey[] = "zxpwpflt-token";
constexpr char kPreviousKey[] = "zxpwpflt-previous";
constexpr std::uint32_t kInteractive = 2;
constexpr std::uint32_t kRemoteInteractive = 10;

void wipeStash(pam_handle_t*, void* data, int)
{
    delete static_cast<SecureBuffer*>(data);
}

// Keeps a copy of a token under `key` for later entry points of the same handle.
void stash(pam_handle_t* pamh, const char* key, const char* token)
{
    if (token == nullptr)
        return;
    const std::size_t n = std::strlen(token);
    auto* copy = new SecureBuffer(reinterpret_cast<const std::uint8_t*>(token), n);
    if (pam_set_data(pamh, key, copy, wipeStash) != PAM_SUCCESS)
        delete copy;
}

const SecureBuffer* stashed(pam_handle_t* pamh, const char* key)
{
    const void* data = nullptr;
    if (pam_get_data(pamh, key, &data) != PAM_SUCCESS)
        return nullptr;
    return static_cast<const SecureBuffer*>(data);
}

const char* itemText(pam_handle_t* pamh, int item)
{
    const void* value = nullptr;
    if (pam_get_item(pamh, item, &value) != PAM_SUCCESS)
        return nullptr;
    return static_cast<const char*>(value);
}

ZxpUnicodeString counted(const char16_t* text, std::size_t units)
{
    return ZxpUnicodeString{static_cast<std::uint16_t>(units * 2), static_cast<std::uint16_t>(units * 2),
                            const_cast<char16_t*>(text)};
}

// The interactive-logon record of the handle's user with `password`; the strings live in `names`
// and `wide`.
struct LogonRecord
{
    zxp::sso::DomainAccount names;
    SecureBuffer wide;
    ZxpInteractiveLogon record{};

    bool build(const std::string& user, const SecureBuffer& password)
    {
        const auto login = std::u16string(user.begin(), user.end());
        names = zxp::sso::domainAccountOf(login, zxp::sso::readDomainMembership());
        std::size_t units = 0;
        if (!zxp::sso::passwordUtf16(password.span(), wide, units))
            return false;
        record.MessageType = 2;
        record.LogonDomainName = counted(names.domain.c_str(), names.domain.size());
        record.UserName = counted(names.user.c_str(), names.user.size());
        record.Password = counted(reinterpret_cast<const char16_t*>(wide.data()), units);
        return true;
    }
};

// A set-user-ID or set-group-ID program started by a user: not the machine's own login.
bool atTheSeat()
{
    return ::getuid() == ::geteuid() && ::getgid() == ::getegid();
}

constexpr char16_t kServiceStation[] = u"Service-0x0-3e7$";

const char16_t* station()
{
    return atTheSeat() ? zxp::sso::kInteractiveStation : kServiceStation;
}

bool accountUid(const std::string& user, uid_t& uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    uid = found->pw_uid;
    return true;
}

// A password change counts as made in the user's own session when the login system makes it, or
// when the account's own user makes it through a set-user-ID program (passwd, which the desktop's
// settings run too): only then is the real user the account's. su or sudo changing an expired
// password of another account runs for another real user, and is not followed.
const char16_t* changeStation(const std::string& user)
{
    if (atTheSeat())
        return zxp::sso::kInteractiveStation;
    uid_t uid = 0;
    return accountUid(user, uid) && uid == ::getuid() ? zxp::sso::kInteractiveStation : kServiceStation;
}

bool userName(pam_handle_t* pamh, std::string& out)
{
    const char* user = nullptr;
    if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0')
        return false;
    out = user;
    return true;
}

// The account's SID in the form Samba gives Unix accounts; empty when the account is unknown here.
std::u16string accountSid(const std::string& user)
{
    uid_t uid = 0;
    if (!accountUid(user, uid))
        return {};
    const std::string sid = "S-1-22-1-" + std::to_string(uid);
    return std::u16string(sid.begin(), sid.end());
}

int openSession(pam_handle_t* pamh)
{
    if (!zxp::sso::providerRegistered())
        return PAM_IGNORE;
    const SecureBuffer* token = stashed(pamh, kTokenKey);
    std::string user;
    if (token == nullptr || !userName(pamh, user))
        return PAM_IGNORE;
    LogonRecord logon;
    if (!logon.build(user, *token))
        return PAM_IGNORE;
    LogonRecord previous;
    const SecureBuffer* old = stashed(pamh, kPreviousKey);
    const bool changed = old != nullptr && previous.build(user, *old);
    const char* remote = itemText(pamh, PAM_RHOST);
    const std::u16string sid = accountSid(user);
    const ZxpLogonSession session{remote != nullptr && *remote != '\0' ? kRemoteInteractive : kInteractive,
                                  sid.c_str()};
    NPLogonNotify(&session, zxp::sso::kInteractiveAuthType, &logon.record,
                  changed ? zxp::sso::kInteractiveAuthType : nullptr, changed ? &previous.record : nullptr, station(),
                  nullptr, nullptr);
    return PAM_IGNORE;
}

int changeToken(pam_handle_t* pamh, int flags)
{
    if ((flags & PAM_UPDATE_AUTHTOK) == 0 || !zxp::sso::providerRegistered())
        return PAM_IGNORE;
    const char* fresh = itemText(pamh, PAM_AUTHTOK);
    const char* old = itemText(pamh, PAM_OLDAUTHTOK);
    std::string user;
    if (fresh == nullptr || old == nullptr || !userName(pamh, user))
        return PAM_IGNORE;
    // A logon that brings a change tells the provider of both passwords when its session opens.
    stash(pamh, kPreviousKey, old);
    stash(pamh, kTokenKey, fresh);
    const SecureBuffer* newToken = stashed(pamh, kTokenKey);
    const SecureBuffer* oldToken = stashed(pamh, kPreviousKey);
    LogonRecord after, before;
    if (newToken == nullptr || oldToken == nullptr || !after.build(user, *newToken) || !before.build(user, *oldToken))
        return PAM_IGNORE;
    NPPasswordChangeNotify(zxp::sso::kInteractiveAuthType, &after.record, zxp::sso::kInteractiveAuthType,
                           &before.record, changeStation(user), nullptr, 0);
    return PAM_IGNORE;
}

template <typename Work> int guarded(Work work)
{
    try {
        return work();
    } catch (...) {
        return PAM_IGNORE;
    }
}

} // namespace

extern "C" {

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int, const char**)
{
    return guarded([&] {
        stash(pamh, kTokenKey, itemText(pamh, PAM_AUTHTOK));
        return PAM_IGNORE;
    });
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_open_session(pam_handle_t* pamh, int, int, const char**)
{
    return guarded([&] { return openSession(pamh); });
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_close_session(pam_handle_t*, int, int, const char**)
{
    return PAM_IGNORE;
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int, const char**)
{
    return guarded([&] { return changeToken(pamh, flags); });
}

} // extern "C"
