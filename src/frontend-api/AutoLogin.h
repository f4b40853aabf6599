#pragma once
// The auto-login record and the Windows-password mode rule of the login dialogs.
#include <cstddef>
#include <cstdint>

namespace zxp::feapi {

// The plain record: size, two zero words, token serial, 20-byte credential, 20 random bytes.
inline constexpr std::size_t kAutoLoginRecordSize = 56;

// FALSE only on a managed workstation in Windows-password mode (`wlcblb_mode` 1) whose account has no
// password; with showMessage the user is told why.
bool windowsPasswordModeAllows(bool showMessage);

// The login dialogs' Windows-password mode: a managed workstation whose auto-login was stored in it.
bool inWindowsPasswordMode();

// Logs in with the stored auto-login record; 0 and the serial logged in, or the failure.
std::uint32_t replayAutoLogin(std::uint32_t* serial);

} // namespace zxp::feapi
