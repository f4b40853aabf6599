#pragma once
// The Debundler's texts: built-in English, replaced by the "DeBundler" satellite when one is installed.
#include "ui/resources/Satellite.h"

#include <cstdint>

namespace zxp::debundler {

namespace txt {
inline constexpr std::uint32_t Title = 129;
inline constexpr std::uint32_t AttachmentColumn = 130;
inline constexpr std::uint32_t SaveTo = 131;
inline constexpr std::uint32_t EnterPassword = 132;
inline constexpr std::uint32_t ReplaceQuestion = 133;
inline constexpr std::uint32_t NotDecrypted = 134;
inline constexpr std::uint32_t SavedOne = 135;
inline constexpr std::uint32_t SavedMany = 136;
} // namespace txt

const ui::res::ResourceModule& debundlerTexts();

} // namespace zxp::debundler
