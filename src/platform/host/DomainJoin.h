#pragma once
// Whether this workstation is joined to a directory domain: SSSD configured with an Active
// Directory or IPA identity provider (as realmd sets it up), or Samba's winbind in ADS mode.
#include <filesystem>

namespace zxp::platform::host {

// `root` is the file system's root ("/" on a real machine; a folder of a test's own otherwise).
// sssd.conf is readable by root only, so an unprivileged caller sees only the winbind form.
bool isDomainJoined(const std::filesystem::path& root = "/");

} // namespace zxp::platform::host
