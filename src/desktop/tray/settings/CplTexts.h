#pragma once
// The settings program's texts: the "ZxpCpl3uni" resource module, whose satellite may replace any
// string, caption or control text.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::cpl {

namespace txt {
inline constexpr std::uint32_t EnterPassword = 1004;
inline constexpr std::uint32_t Enable = 1005;
inline constexpr std::uint32_t Disable = 1006;
inline constexpr std::uint32_t FailedSplash = 1007;
inline constexpr std::uint32_t FailedDoubleClick = 1008;
inline constexpr std::uint32_t FailedFileAction = 1009;
inline constexpr std::uint32_t FailedEncryptAndSend = 1010;
inline constexpr std::uint32_t NotSet = 1011;
inline constexpr std::uint32_t NoChanges = 1014;
inline constexpr std::uint32_t DisabledByAutoLogin = 1015;
inline constexpr std::uint32_t ModeScreenSaver = 1016;
inline constexpr std::uint32_t ModeUserInput = 1017;
inline constexpr std::uint32_t ModeOff = 1018;
inline constexpr std::uint32_t Pending = 1019;
inline constexpr std::uint32_t CurrentSetting = 1020;
inline constexpr std::uint32_t NoKeyFileSettings = 1021;
inline constexpr std::uint32_t ActionLoginLogout = 1022;
inline constexpr std::uint32_t ActionLogout = 1023;
inline constexpr std::uint32_t ActionSettings = 1024;
inline constexpr std::uint32_t ActionKeyManager = 1025;
inline constexpr std::uint32_t ActionKeyTransfer = 1026;
inline constexpr std::uint32_t ActionVirtualDisks = 1027;
inline constexpr std::uint32_t FailedUpdater = 1028;
inline constexpr std::uint32_t FailedLoginBox = 1029;
inline constexpr std::uint32_t FailedExitWarning = 1030;
inline constexpr std::uint32_t FailedSync = 1031;
inline constexpr std::uint32_t FailedInactivityMode = 1032;
inline constexpr std::uint32_t PageTitle = 1033;
inline constexpr std::uint32_t SheetCaption = 1034;
inline constexpr std::uint32_t FailedInactivityOptions = 1035;
inline constexpr std::uint32_t ApplicationName = 1036;
inline constexpr std::uint32_t ActionNothing = 1037;
} // namespace txt

const ui::res::ResourceModule& cplResources();
// The text in the installed language (the satellite's, else the built-in one).
std::u16string text(std::uint32_t id);
// The program's own text, whatever the satellite says.
std::u16string builtinText(std::uint32_t id);

} // namespace zxp::cpl
