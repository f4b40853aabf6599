#pragma once
// Whether this workstation is joined to a directory domain: SSSD configured with an Active
// Directory or IPA identity provider (as realmd sets it up), or Samba's winbind in ADS mode.
#include <filesystem>
#include <string>

namespace zxp::platform::host {

// `root` is the file system's root ("/" on a real machine; a folder of a test's own otherwise).
// sssd.conf is readable by root only, so an unprivileged caller sees only the winbind form.
bool isDomainJoined(const std::filesystem::path& root = "/");

struct DomainMembership
{
    bool joined = false;
    // The domain's name as configured: SSSD's ad_domain/ipa_domain, else its domain section's name;
    // winbind's realm. Empty when a joined configuration names none.
    std::u16string domain;
};
DomainMembership domainMembership(const std::filesystem::path& root = "/");

} // namespace zxp::platform::host
