#pragma once
// Who may shred: a user logged in to a token whose policy does not forbid the shredder (bit 0x2000).
// Both roads in (the desktop launcher and the file manager's "Send to") check it when used.
#include <cstdint>
#include <functional>

namespace zxp::shredder {

inline constexpr std::uint32_t kPolicyNoShredder = 0x2000;

struct AccessCalls
{
    // The export's result (0 success), the logged-in token's serial and whether one is logged in.
    std::function<std::uint32_t(std::uint32_t* serial, int* loggedIn)> loggedInToken;
    // The export's result (0 success) and the token's absolute policy flags.
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t* flags)> policyFlags;
};

enum class ShredderAccess
{
    Allowed,
    NotLoggedIn,   // text 113
    PolicyForbids, // text 115
};

// A call that fails counts as the answer that refuses: no token, or a forbidding policy.
ShredderAccess CheckShredderAccess(const AccessCalls& calls);
// The "ZxpShred" text that says why, 0 for Allowed.
std::uint32_t accessRefusalText(ShredderAccess access);

} // namespace zxp::shredder
