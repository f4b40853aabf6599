#pragma once
// The font package list that zxbtfontgen (disk/preboot/fontgen) generates at build time: the
// glyphs the console needs for the language files, the frames and the keyboard indicator.
#include <cstddef>
#include <cstdint>

namespace zxp::boot {

extern const std::uint8_t kFontPackageList[];
extern const std::size_t kFontPackageListSize;

} // namespace zxp::boot
