#pragma once
// A pre-boot user tied to the account it signs on to: the single-sign-on record and the account
// password's credential digest handed to the driver host, which from then on opens the user's block
// with that digest. The user's current credential digest (the proof) authorises the change, so any
// local caller who knows it may ask; a user already tied to an account stays with that account.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "clients/service/ServiceProtocol.h"
#include "disk/sso/SsoRecord.h"
#include "platform/SecureBuffer.h"
#include "services/service/FdeControl.h"

namespace zxp::service {

struct FdeSsoBinding
{
    std::array<std::uint8_t, 20> name{};
    SecureBuffer proof{kDigestField};         // 20 bytes, zero-padded
    SecureBuffer windowsDigest{kDigestField}; // 20 bytes, zero-padded
    sso::AuthParams record{};
};

struct BoundAccount
{
    std::u16string user;
    std::u16string domain;
};

// 0 when the host stored the record. A proof that does not open the user's block answers
// fde::kResultRefused, a record that is not a single-sign-on record fde::kResultOutOfRange, and a
// user tied to another account fde::kResultWrongUser with `boundTo` naming that account (user names
// compare exactly, domains without regard to case).
std::uint32_t fdeSetUserAuthParams(FdeControl& control, const FdeSsoBinding& binding,
                                   std::optional<BoundAccount>& boundTo);

} // namespace zxp::service
