#pragma once
// The account a login name stands for on a machine joined to a directory domain (the membership
// itself: platform/host/DomainJoin.h).
#include <string>
#include <string_view>

#include "platform/host/DomainJoin.h"

namespace zxp::sso {

using platform::host::DomainMembership;

inline DomainMembership readDomainMembership(const std::filesystem::path& root = "/")
{
    return platform::host::domainMembership(root);
}

// A fully qualified SSSD name ("user@domain") names its own domain; any other name is in the
// machine's domain.
struct DomainAccount
{
    std::u16string user;
    std::u16string domain;
};
DomainAccount domainAccountOf(std::u16string_view loginName, const DomainMembership& membership);

} // namespace zxp::sso
