#pragma once
// Whether a password logs on the current user of this machine: a PAM authentication of the user
// that runs the program, through the service "zentrox" (which falls back to the system's "other"
// stack when the suite installs none).
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::feapi {

struct PamSettings
{
    std::string service = "zentrox";
    std::filesystem::path configFolder = "/etc/pam.d";
};

// TRUE when the password authenticates the current user (CheckWindowsPassword).
bool checkWindowsPassword(std::u16string_view password);

// The same check with the login system's answer: 0 when the password authenticates the user, else
// PAM's error number and its text.
struct PasswordVerdict
{
    int code = 0;
    std::string text;
};
PasswordVerdict windowsPasswordVerdict(std::u16string_view password);

// Whether the service's stack counts failed attempts (pam_faillock, pam_tally, pam_tally2), read from
// its configuration with the files it includes. A probe with a password that is expected to fail
// must not run against such a stack: it would lock the user out over time.
bool pamStackCountsFailures(const PamSettings& settings);

// The "account has a password" test of the Windows-password mode: true unless the empty password
// authenticates. Where the stack counts failures no probe is made and the account counts as having one.
bool accountHasPassword();

// Tests: the service and configuration folder in use.
void setPamSettingsForTesting(const PamSettings& settings);
PamSettings pamSettings();

} // namespace zxp::feapi
