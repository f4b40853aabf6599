#pragma once
// The virtual disk manager's texts by number: built in, replaced by its "ZxpVDMan" satellite.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::vdman {

namespace txt {
inline constexpr std::uint32_t AppName = 51;
inline constexpr std::uint32_t ReadOnlySuffix = 45;
inline constexpr std::uint32_t Unknown = 46;
inline constexpr std::uint32_t KeyNamed = 47;
inline constexpr std::uint32_t KeyNotFound = 48;
inline constexpr std::uint32_t KeyFailure = 49;
inline constexpr std::uint32_t Password = 50;
inline constexpr std::uint32_t FileNotFound = 52;
inline constexpr std::uint32_t TypeCompatible = 53;
inline constexpr std::uint32_t TypeSparse = 54;
inline constexpr std::uint32_t TypeEnhanced = 55;
inline constexpr std::uint32_t DatabaseUpdateFailed = 142;
inline constexpr std::uint32_t PasswordPrompt = 145;
inline constexpr std::uint32_t InUseElsewhere = 146;
inline constexpr std::uint32_t FileReadOnly = 147;
inline constexpr std::uint32_t WrongPassword = 148;
inline constexpr std::uint32_t MountFailed = 149;
inline constexpr std::uint32_t UnmountBusy = 150;
inline constexpr std::uint32_t PasswordFailed = 151;
inline constexpr std::uint32_t UnmountFailed = 152;
inline constexpr std::uint32_t InvalidCommandLine = 155;
inline constexpr std::uint32_t MustLogIn = 156;
inline constexpr std::uint32_t LoginFailed = 157;
inline constexpr std::uint32_t WindowTitle = 158;
inline constexpr std::uint32_t WindowNotFound = 159;
inline constexpr std::uint32_t DisabledByPolicy = 160;
inline constexpr std::uint32_t RenameFailed = 161;
inline constexpr std::uint32_t RenameExists = 162;
inline constexpr std::uint32_t DeleteQuestion = 163;
inline constexpr std::uint32_t RemoveMissingQuestion = 164;
inline constexpr std::uint32_t DeleteInUse = 165;
inline constexpr std::uint32_t DeleteFailed = 166;
inline constexpr std::uint32_t DeleteButton = 167;
inline constexpr std::uint32_t RemoveButton = 168;
inline constexpr std::uint32_t OptionsPassword = 57345;
inline constexpr std::uint32_t OptionsKey = 57346;
inline constexpr std::uint32_t OptionsAuto = 57347;
inline constexpr std::uint32_t OptionsInUse = 57348;
inline constexpr std::uint32_t OptionsMounted = 57349;
} // namespace txt

// The main window's built-in title, by which other programs find a running manager.
inline constexpr char16_t kBuiltinWindowTitle[] = u"Zentrox+ Virtual Disk Manager";

const ui::res::ResourceModule& managerResources();
std::u16string managerText(std::uint32_t id);

} // namespace zxp::vdman
