#pragma once
// The logon side of single sign-on: takes the pre-boot credential that the full-disk driver host
// keeps in memory after a pre-boot login. The host hands it over once, to a privileged peer on its
// private control device, and wipes its own copy as it does; whatever this side does with it, the
// credential is gone from the host afterwards.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/SecureBuffer.h"

namespace zxp::sso {

// What asking the host came to.
enum class TakeResult
{
    Taken,       // a credential was pending and is now ours alone
    NonePending, // the host runs and keeps no credential
    NoHost,      // no host answers on its private device (not running, not reachable, or too slow)
    Refused,     // the host does not take the caller for privileged
    Failed,      // the host answered something that cannot be used; nothing is pending any more
};

struct SsoCredential
{
    std::string userName;   // the account the credential is for, UTF-8
    std::string domainName; // UTF-8; may be empty
    SecureBuffer password;  // UTF-8 with a terminating NUL, wiped when released

    // The password as a C string for the login stack; valid while the credential lives.
    const char* passwordText() const { return reinterpret_cast<const char*>(password.data()); }
    void clear();
};

// How long the host may take to accept the connection and to answer; a login never waits longer.
inline constexpr int kDefaultTimeoutMs = 3000;

// Sends the one-shot request to the host's private control device and reads the answer.
TakeResult takePendingCredential(int timeoutMs, SsoCredential& out);

// Asks the host to drop a pending credential unread (the first user session has begun); false when
// no host answered or it refused.
bool dropPendingCredential(int timeoutMs);

// Reads a served answer record (the host's large record). Failed when a field breaks the layout:
// a password longer than its field, empty or holding a NUL, a name without its terminator inside
// its field or not valid UTF-16, an empty user name.
TakeResult readCredentialRecord(std::span<const std::uint8_t> record, SsoCredential& out);

// The one rule by which a credential's account and a login's user name compare. Linux user names are
// case-sensitive byte strings: the account's user name must be the login's exactly. A fully
// qualified login name ("alice@corp.example", as SSSD names domain accounts) is split as the record
// was made from it, at its last '@': its user part must be the account's user name and its domain
// the account's domain, whose case does not count (domain names are not case-sensitive).
bool credentialIsFor(const SsoCredential& credential, std::string_view loginUser);

} // namespace zxp::sso
