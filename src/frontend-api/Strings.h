/*
 * Gives each text a fixed number and declares the accessor to the table that joins those numbers
 * to their words. A new text needs both a constant here and a row in that table.
 */
#pragma once
// The numbered texts of the library that its own code uses, and their built-in (English) forms.
#include "ui/resources/Satellite.h"

#include <cstdint>
#include <span>

namespace zxp::feapi {

namespace str {
// The numbers have gaps (10 is followed by 12, 13 by 85), so they are keys and not positions:
// Error is 2 but stands in the first row of the table.
inline constexpr std::uint32_t Error = 2;
inline constexpr std::uint32_t Information = 3;
inline constexpr std::uint32_t ErrorWithFacility = 4;
inline constexpr std::uint32_t ErrorCode = 5;
inline constexpr std::uint32_t UnknownWithFacility = 6;
inline constexpr std::uint32_t Unknown = 7;
inline constexpr std::uint32_t ErrorOccurred = 8;
inline constexpr std::uint32_t Context = 9;
inline constexpr std::uint32_t AdditionalInformation = 10;
inline constexpr std::uint32_t SetupRefusedCaption = 12;
inline constexpr std::uint32_t SetupRefusedText = 13;
inline constexpr std::uint32_t ScoreCaption = 85;
inline constexpr std::uint32_t RequirementMet = 86;
inline constexpr std::uint32_t MinimumLength = 87;
inline constexpr std::uint32_t MinimumQuality = 88;
inline constexpr std::uint32_t Uppercase = 89;
inline constexpr std::uint32_t Lowercase = 90;
inline constexpr std::uint32_t Numbers = 91;
inline constexpr std::uint32_t Symbols = 92;
inline constexpr std::uint32_t NoWindowsPassword = 155;
inline constexpr std::uint32_t ApplicationTitle = 57345;
} // namespace str

std::span<const ui::res::BuiltinString> builtinStrings();

} // namespace zxp::feapi
