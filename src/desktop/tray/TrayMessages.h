#pragma once
// The tray program's window: how other programs find it and the messages and commands it takes.
#include "base/codes/FrontEndCodes.h"
#include "base/codes/TokenLibraryCodes.h"

#include <cstdint>

namespace zxp::tray {

// Other programs find the running tray by this class and title on the session's message bus.
inline constexpr char16_t kHiddenClass[] = u"#32770";
inline constexpr char16_t kHiddenTitle[] = u"Zentrox+ Frontend Hidden Dlg";

namespace msg {
inline constexpr std::uint32_t Startup = 0x8001;
inline constexpr std::uint32_t NotifyIcon = 0x8002;
inline constexpr std::uint32_t TokenEvent = 0x8004; // wParam serial, lParam event
inline constexpr std::uint32_t DoubleClick = 0x8005;
inline constexpr std::uint32_t ShowRunning = 0x8033;
inline constexpr std::uint32_t Close = 0x0010; // WM_CLOSE
} // namespace msg

namespace timer {
inline constexpr int IconRetry = 1;
inline constexpr int Inactivity = 2;
inline constexpr int ScreenSaver = 3;
inline constexpr int Settings = 4;
inline constexpr int Password = 5;
inline constexpr int IconRetryMs = 5000;
inline constexpr int SettingsMs = 1000;
inline constexpr int PasswordMs = 3'600'000;
} // namespace timer

// Token events (lParam of msg::TokenEvent).
namespace event {
inline constexpr std::uint32_t Arrived = 1;
inline constexpr std::uint32_t Removed = 2;
inline constexpr std::uint32_t LoggedIn = 3;
inline constexpr std::uint32_t LoggedOut = 4;
inline constexpr std::uint32_t Changed = 5;
inline constexpr std::uint32_t Refresh = 12;
} // namespace event

namespace cmd {
inline constexpr int About = 32774;
inline constexpr int Help = 32776;
inline constexpr int KeyManager = 32777;
inline constexpr int KeyTransfer = 32778;
inline constexpr int KeyFileBackup = 32779;
inline constexpr int Settings = 32780;
inline constexpr int FullDisk = 32781;
inline constexpr int RemovableMedia = 32782;
inline constexpr int OpticalMedia = 32783;
inline constexpr int EnterpriseSync = 32784;
inline constexpr int Login = 32785;
inline constexpr int Logout = 32786;
inline constexpr int Exit = 32787;
inline constexpr int ChangePassword = 32789;
inline constexpr int ChangeFdePassword = 32790;
inline constexpr int Recovery = 32791;
inline constexpr int Updating = 32792;
inline constexpr int HelpDesk = 32793;
inline constexpr int VdManager = 32818;
inline constexpr int SuspendPolicy = 32820;
inline constexpr int ReEnablePolicy = 32821;
} // namespace cmd

// The login state after a logout: the front-end's general failure, as the login state has always held it.
inline constexpr std::uint32_t kNotLoggedIn = codes::frontend::GeneralFailure;

// Policy bits.
inline constexpr std::uint32_t kPolicyNoHotKeys = 0x10;
inline constexpr std::uint32_t kPolicyNoDesktopShredder = 0x2000;
inline constexpr std::uint32_t kPolicyNoKeyFileSetup = 0x40000;

} // namespace zxp::tray
