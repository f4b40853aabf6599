/*
 * Splits a login name into user and domain at its last '@', or else takes the machine's own
 * domain.
 */
#include "disk/sso/DomainMembership.h"

namespace zxp::sso {

DomainAccount domainAccountOf(std::u16string_view loginName, const DomainMembership& membership)
{
    const auto at = loginName.rfind(u'@');
    // Both sides must be non-empty: "@corp" and "user@" stay whole as user names.
    if (at != std::u16string_view::npos && at > 0 && at + 1 < loginName.size())
        return {std::u16string(loginName.substr(0, at)), std::u16string(loginName.substr(at + 1))};
    return {std::u16string(loginName), membership.domain};
}

} // namespace zxp::sso
