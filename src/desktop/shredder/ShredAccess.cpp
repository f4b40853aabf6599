/*
 * Decides whether the shredder may be used from two calls made in turn, the first giving the token
 * serial that the second needs, and picks the text for a refusal.
 */
#include "desktop/shredder/ShredAccess.h"

#include "desktop/shredder/ShredTexts.h"

namespace zxp::shredder {

ShredderAccess CheckShredderAccess(const AccessCalls& calls)
{
    std::uint32_t serial = 0;
    int loggedIn = 0;
    // An unset function refuses just as a failed call does.
    if (!calls.loggedInToken || calls.loggedInToken(&serial, &loggedIn) != 0 || loggedIn == 0)
        return ShredderAccess::NotLoggedIn;
    std::uint32_t flags = 0;
    if (!calls.policyFlags || calls.policyFlags(serial, &flags) != 0 || (flags & kPolicyNoShredder) != 0)
        return ShredderAccess::PolicyForbids;
    return ShredderAccess::Allowed;
}

std::uint32_t accessRefusalText(ShredderAccess access)
{
    switch (access) {
    case ShredderAccess::NotLoggedIn:
        return shredtxt::NotLoggedIn;
    case ShredderAccess::PolicyForbids:
        return shredtxt::PolicyForbids;
    case ShredderAccess::Allowed:
        break;
    }
    return 0;
}

} // namespace zxp::shredder
