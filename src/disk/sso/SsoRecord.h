#pragma once
// What single sign-on hands the service: the 256-byte record naming the account a pre-boot user is
// tied to, and the credential digests of passwords (SHA-1 over the UTF-8 bytes, unsalted: the form
// the pre-boot side and the service compare). Digests and the password bytes stay in wiped storage.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zxp::sso {

inline constexpr std::size_t kAuthParamsSize = 256;
// User and domain names together; the record then still ends in zeros.
inline constexpr std::size_t kMaxAccountChars = 121;
inline constexpr std::size_t kCredentialDigestSize = 20;
// The user list's authentication type of a single-sign-on user.
inline constexpr std::uint32_t kSsoAuthType = 4;

using AuthParams = std::array<std::uint8_t, kAuthParamsSize>;

// Kind 1, version 2, then the user and the domain as UTF-16LE, each ended by a zero unit. False (and
// `record` all zeros) when the two names together exceed kMaxAccountChars.
bool buildAuthParams(std::u16string_view user, std::u16string_view domain, AuthParams& record);

// The account a record names. False when the record is not one of these: another kind or version, a
// name without its zero unit inside the first 250 bytes, an empty user name, or bytes after the
// domain's end that are not zero.
bool readAuthParams(std::span<const std::uint8_t, kAuthParamsSize> record, std::u16string& user,
                    std::u16string& domain);

// The password as UTF-8 without terminator; an unpaired surrogate becomes U+FFFD, as the system's
// converter gives it.
SecureBuffer passwordUtf8(std::u16string_view password);
// A UTF-8 password as UTF-16 units in wiped storage (`units` of them, then room to spare); false
// for bytes that are not well-formed UTF-8 or a password past 32,767 units.
bool passwordUtf16(std::span<const std::uint8_t> utf8, SecureBuffer& out, std::size_t& units);
// SHA-1 over those bytes (an empty password hashes the empty string).
SecureBuffer credentialDigest(std::u16string_view password);

} // namespace zxp::sso
