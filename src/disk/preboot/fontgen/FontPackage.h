#pragma once
// The pre-boot manager's font: the narrow glyphs the firmware console needs for the language
// files, the frames and the keyboard indicator, as one HII package list (a simple-font package and
// the end package) that the manager hands to the firmware's HII database. Built on the development
// host from GNU Unifont's hex glyphs; the firmware build only carries the bytes.
#include <cstdint>
#include <string_view>
#include <vector>

namespace zxp::boot::font {

inline constexpr unsigned kGlyphRows = 19;
inline constexpr unsigned kGlyphBytes = 3 + kGlyphRows; // code point, attribute, rows
inline constexpr std::uint8_t kSimpleFontPackage = 0x07;
inline constexpr std::uint8_t kEndPackage = 0xDF;
inline constexpr std::size_t kListHeaderBytes = 20; // GUID, 32-bit length
inline constexpr std::size_t kFontHeaderBytes = 8;  // package header, narrow and wide counts
// {7EB8AE0D-0A45-4D35-955B-646A8203D871}, its first three fields little-endian as the firmware keeps them.
inline constexpr std::uint8_t kListGuid[16] = {0x0D, 0xAE, 0xB8, 0x7E, 0x45, 0x0A, 0x35, 0x4D,
                                               0x95, 0x5B, 0x64, 0x6A, 0x82, 0x03, 0xD8, 0x71};

// The code points the package covers, in order.
std::vector<char16_t> CoveredCodePoints();

// The package list from the text of a Unifont hex file ("XXXX:" and 32 hex digits for an 8 x 16
// glyph per line). A covered code point without an 8 x 16 glyph there gets an empty box; the
// keyboard symbol (U+E000 to U+E002) is drawn here. Glyphs are padded to 19 rows with one blank row
// above and two below; box-drawing and block characters continue their edge rows instead, so that
// frames stay closed on the taller cell.
std::vector<std::uint8_t> BuildPackageList(std::string_view unifontHex);

} // namespace zxp::boot::font
