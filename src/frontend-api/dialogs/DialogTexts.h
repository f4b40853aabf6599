#pragma once
// The numbered texts of the library's small front-end dialogs and their built-in (English) forms.
// They live in the library's own satellite (ZxpFEApi.<language>), like the rest of its texts.
#include "ui/resources/Satellite.h"

#include <cstdint>

namespace zxp::feapi::dialogs {

namespace txt {
inline constexpr std::uint32_t LegalFirst = 15; // 15..19 joined make the legal notice
inline constexpr std::uint32_t LegalLast = 19;
inline constexpr std::uint32_t NoticeLine = 20;
inline constexpr std::uint32_t InactiveMinute = 62;
inline constexpr std::uint32_t InactiveMinutes = 63;
inline constexpr std::uint32_t More = 64;
inline constexpr std::uint32_t Less = 65;
inline constexpr std::uint32_t ExitInSecond = 66;
inline constexpr std::uint32_t ExitInSeconds = 67;
inline constexpr std::uint32_t ManagedClient = 144;
inline constexpr std::uint32_t UnmanagedClient = 148;
inline constexpr std::uint32_t Minutes = 149;
inline constexpr std::uint32_t Hour = 150;
inline constexpr std::uint32_t Hours = 151;
inline constexpr std::uint32_t NextLogin = 152;
inline constexpr std::uint32_t WebAddress = 154;
inline constexpr std::uint32_t VersionLabel = 167;
} // namespace txt

// The texts of the dialogs in this folder (the library's satellite first, then the built-in ones).
const ui::res::ResourceModule& dialogTexts();
extern const ui::res::ResourceModule kDialogTexts;

} // namespace zxp::feapi::dialogs
