#pragma once
// Whether the machine is joined to a directory domain (Active Directory or IPA), and which: read
// from the configuration of the system's own domain clients, SSSD first, then winbind. `root` lets
// tests hand in a folder that stands for the file system's root.
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::sso {

struct DomainMembership
{
    bool joined = false;
    std::u16string domain; // the domain's name as configured (a realm or DNS name)
};

DomainMembership readDomainMembership(const std::filesystem::path& root = "/");

// The account a login name stands for on a joined machine: a fully qualified SSSD name
// ("user@domain") names its own domain; any other name is in the machine's domain.
struct DomainAccount
{
    std::u16string user;
    std::u16string domain;
};
DomainAccount domainAccountOf(std::u16string_view loginName, const DomainMembership& membership);

} // namespace zxp::sso
