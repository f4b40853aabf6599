/*
 * Names the keyboard-layout library's result codes as compile-time numbers and lists them in one
 * array.
 */
#pragma once
// Facility 0x031: the keyboard-layout library, under the names its callers know.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::keyboard {

// The leading 0x4 marks information, not an error: as a signed 32-bit number this is positive,
// while the 0xC codes are negative.
inline constexpr std::uint32_t UKILS_NOTHING_TO_INSTALL = 0x40310008;
inline constexpr std::uint32_t UKILS_E_NO_LAYOUT = 0xC0310001;
inline constexpr std::uint32_t UKILS_E_NOT_SUPPORTED = 0xC0310002;
inline constexpr std::uint32_t UKILS_E_FILE = 0xC0310003;
inline constexpr std::uint32_t UKILS_E_INVALID_FILE = 0xC0310004;
inline constexpr std::uint32_t UKILS_E_LAYOUT_DATA = 0xC0310005;
inline constexpr std::uint32_t UKILS_E_INSTALL = 0xC0310006;

// A new constant must be added here by hand.
inline constexpr std::array kAll{UKILS_NOTHING_TO_INSTALL, UKILS_E_NO_LAYOUT,   UKILS_E_NOT_SUPPORTED, UKILS_E_FILE,
                                 UKILS_E_INVALID_FILE,     UKILS_E_LAYOUT_DATA, UKILS_E_INSTALL};

} // namespace zxp::codes::keyboard
