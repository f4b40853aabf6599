/*
 * Turns a bitmap font given as hex text into a package list that the firmware's HII database can
 * register. The text is parsed into a map of 8 x 16 glyphs, and a fixed table of code ranges then
 * decides which characters go into the package and in what order. Each glyph is fitted to the
 * firmware's 19-row cell; a character absent from the text gets an empty box, and three
 * private-use codes together draw a keyboard symbol. The sizes are computed first, so the buffer
 * is allocated once and filled in place.
 */
#include "disk/preboot/fontgen/FontPackage.h"

#include "base/HexDigits.h"

#include <array>
#include <cstring>
#include <iterator>
#include <map>

namespace zxp::boot::font {

namespace {

using Rows = std::array<std::uint8_t, 16>;

struct Range
{
    // Both ends are included, so a single character has first equal to last.
    char16_t first, last;
};

constexpr Range kRanges[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00FE}, {0x0100, 0x017E}, {0x0180, 0x024E}, {0x02B0, 0x02FF}, {0x1E00, 0x1EFF},
    {0x2000, 0x206F}, {0x20A0, 0x20CF}, {0x2500, 0x2500}, {0x2502, 0x2502}, {0x250C, 0x250C}, {0x2510, 0x2510},
    {0x2514, 0x2514}, {0x2518, 0x2518}, {0x251C, 0x251C}, {0x2524, 0x2524}, {0x252C, 0x252C}, {0x2534, 0x2534},
    {0x253C, 0x253C}, {0x2550, 0x256C}, {0x2588, 0x2588}, {0x2591, 0x2591}, {0x25BA, 0x25BA}, {0x25C4, 0x25C4},
    {0x25B2, 0x25B2}, {0x25BC, 0x25BC}, {0x2190, 0x2193}, {0xE000, 0xE002},
};

// The keyboard symbol over three cells of 8 x 19.
constexpr const char* kKeyboard[kGlyphRows] = {
    "                        ", "                        ", "                        ", "                        ",
    " ###################### ", " #                    # ", " # ## ## ## ## ## ##  # ", " #                    # ",
    " #  ## ## ## ## ## ## # ", " #                    # ", " # ## ############ ## # ", " #                    # ",
    " ###################### ", "                        ", "                        ", "                        ",
    "                        ", "                        ", "                        ",
};

// The 8 x 16 glyphs of the basic plane; lines of any other form are passed over.
std::map<char16_t, Rows> narrowGlyphs(std::string_view text)
{
    std::map<char16_t, Rows> glyphs;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Exactly 37 characters are accepted: four code digits, the colon and 32 digits for 16
        // one-byte rows. A 16-pixel-wide glyph has 64 digits and is skipped.
        const std::size_t colon = line.find(':');
        if (colon != 4 || line.size() != 4 + 1 + 32)
            continue;
        std::uint8_t code[2];
        Rows rows{};
        // A line with a bad digit is dropped whole. When a code appears twice, the later line
        // wins.
        const bool ok = decodeHexBytes(line.data(), code, 2) && decodeHexBytes(line.data() + 5, rows.data(), 16);
        if (ok)
            glyphs[static_cast<char16_t>(code[0] << 8 | code[1])] = rows;
    }
    return glyphs;
}

// The box-drawing and block characters, whose strokes have to meet those of the neighbouring
// cells.
bool continuesEdges(char16_t code)
{
    return code >= 0x2500 && code <= 0x259F;
}

// Places 16 rows in a 19-row cell, one row above and two below. The added rows are blank for
// letters but repeat the edge row for line characters, so a vertical bar runs unbroken from one
// text line to the next.
void padded(char16_t code, const Rows& rows, std::uint8_t* out)
{
    out[0] = continuesEdges(code) ? rows[0] : 0;
    std::memcpy(out + 1, rows.data(), rows.size());
    out[17] = out[18] = continuesEdges(code) ? rows[15] : 0;
}

void emptyBox(std::uint8_t* out)
{
    std::memset(out, 0, kGlyphRows);
    // Rows 3 and 15 are the horizontal sides (0x7E, six pixels) and the rows between hold the two
    // uprights (0x42).
    out[3] = out[15] = 0x7E;
    for (unsigned r = 4; r < 15; ++r)
        out[r] = 0x42;
}

void keyboardPart(unsigned part, std::uint8_t* out)
{
    for (unsigned r = 0; r < kGlyphRows; ++r) {
        std::uint8_t bits = 0;
        // Column 0 is the highest bit. Row 4 of part 0 is a blank and seven marks, which gives
        // 0x7F.
        for (unsigned c = 0; c < 8; ++c)
            if (kKeyboard[r][part * 8 + c] == '#')
                bits = static_cast<std::uint8_t>(bits | (0x80u >> c));
        out[r] = bits;
    }
}

// Stores v with the lowest byte first; the vector must already reach at + 4.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::vector<char16_t> CoveredCodePoints()
{
    std::vector<char16_t> codes;
    for (const Range& r : kRanges)
        for (unsigned c = r.first; c <= r.last; ++c)
            codes.push_back(static_cast<char16_t>(c));
    return codes;
}

std::vector<std::uint8_t> BuildPackageList(std::string_view unifontHex)
{
    const std::map<char16_t, Rows> glyphs = narrowGlyphs(unifontHex);
    const std::vector<char16_t> codes = CoveredCodePoints();
    const std::size_t fontLength = kFontHeaderBytes + codes.size() * kGlyphBytes;
    std::vector<std::uint8_t> out(std::begin(kListGuid), std::end(kListGuid));
    // Everything not written later stays zero, such as the count of wide glyphs; the last 4 bytes
    // are for the end package.
    out.resize(kListHeaderBytes + fontLength + 4, 0);
    put32(out, 16, static_cast<std::uint32_t>(out.size()));
    // A package header packs a 24-bit length and, in the top byte, the type.
    put32(out, kListHeaderBytes, static_cast<std::uint32_t>(fontLength) | (std::uint32_t{kSimpleFontPackage} << 24));
    out[kListHeaderBytes + 4] = static_cast<std::uint8_t>(codes.size());
    out[kListHeaderBytes + 5] = static_cast<std::uint8_t>(codes.size() >> 8);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* glyph = out.data() + kListHeaderBytes + kFontHeaderBytes;
    for (const char16_t code : codes) {
        glyph[0] = static_cast<std::uint8_t>(code);
        glyph[1] = static_cast<std::uint8_t>(code >> 8);
        glyph[2] = 0;
        if (code >= 0xE000 && code <= 0xE002)
            keyboardPart(code - 0xE000u, glyph + 3);
        else if (const auto found = glyphs.find(code); found != glyphs.end())
            padded(code, found->second, glyph + 3);
        else
            emptyBox(glyph + 3);
        glyph += kGlyphBytes;
    }
    // The closing package is a bare header, so its length is 4.
    put32(out, out.size() - 4, 4u | (std::uint32_t{kEndPackage} << 24));
    return out;
}

} // namespace zxp::boot::font
