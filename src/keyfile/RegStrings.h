/*
 * Names the ids of the texts that the wizard's pages and message boxes show, and declares the
 * lookup that turns an id into UTF-16 text. The ids are plain numbers with gaps between them. A
 * satellite matches its replacements by these numbers, so renumbering a constant would part it
 * from the text meant for it.
 */
#pragma once
// The numbered texts of the key-file set-up wizard (module "zxpreg"); its satellite replaces them
// text by text.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <string>

namespace zxp::keyfile {

namespace regstr {
inline constexpr std::uint32_t WizardTitle = 212;
inline constexpr std::uint32_t SetupNotPermitted = 213;
inline constexpr std::uint32_t ServiceStartTimeout = 214;
inline constexpr std::uint32_t ProductName = 215;
inline constexpr std::uint32_t KeyFileDisabledByAdmin = 216;
inline constexpr std::uint32_t NoSubsystem = 217;
inline constexpr std::uint32_t ServiceNotRunning = 218;
inline constexpr std::uint32_t Success = 229;
inline constexpr std::uint32_t SuccessText = 230;
// Asked with OK and Cancel when the old key-file could not be moved: OK waits a second and tries
// again, Cancel gives up.
inline constexpr std::uint32_t MoveRetry = 238;
inline constexpr std::uint32_t NoKeyFilePath = 239;
inline constexpr std::uint32_t NotAuthorised = 240;
inline constexpr std::uint32_t NotAuthorisedText = 241;
inline constexpr std::uint32_t NotUpdated = 242;
inline constexpr std::uint32_t SetupError = 250;
inline constexpr std::uint32_t SetupErrorText = 251;
inline constexpr std::uint32_t Error = 252;
inline constexpr std::uint32_t Configuring = 261;
inline constexpr std::uint32_t ConfigureFailed = 262;
inline constexpr std::uint32_t GeneratingPair = 263;
inline constexpr std::uint32_t PairFailed = 264;
inline constexpr std::uint32_t KeyFailed = 265;
inline constexpr std::uint32_t Complete = 266;
inline constexpr std::uint32_t AutoLogonFailed = 267;
inline constexpr std::uint32_t ProcessTitle = 311;
inline constexpr std::uint32_t ProcessSubtitle = 312;
inline constexpr std::uint32_t NameTitle = 315;
inline constexpr std::uint32_t NameSubtitle = 316;
inline constexpr std::uint32_t PasswordTitle = 317;
inline constexpr std::uint32_t PasswordSubtitle = 318;
inline constexpr std::uint32_t PekTitle = 319;
inline constexpr std::uint32_t PekSubtitle = 320;
inline constexpr std::uint32_t DefaultKeyTitle = 321;
inline constexpr std::uint32_t DefaultKeySubtitle = 322;
// This text and DefaultKeyName are cut to 16 UTF-16 units before they fill their edit fields, so a
// longer translation loses its tail.
inline constexpr std::uint32_t DefaultKeyFileName = 323;
inline constexpr std::uint32_t DefaultKeyName = 324;
inline constexpr std::uint32_t ConfirmExit = 325;
inline constexpr std::uint32_t PolicyRefusal = 326;
inline constexpr std::uint32_t WindowTitle = 327;
inline constexpr std::uint32_t DisabledInSettings = 328;
// Texts of our own: the password policy line of the password page.
inline constexpr std::uint32_t PasswordsDiffer = 330;
// Formatted with one insert, the policy hint joined into a single line, so a replacement text
// needs the placeholder too.
inline constexpr std::uint32_t PolicyNotMet = 331;
} // namespace regstr

const ui::res::ResourceModule& regResources();
std::u16string regString(std::uint32_t id);

} // namespace zxp::keyfile
