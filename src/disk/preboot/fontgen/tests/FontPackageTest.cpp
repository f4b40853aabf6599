// The pre-boot font package list, byte for byte where the firmware reads it: the list and package
// headers with lengths that match the glyphs, the glyph records in order, Unifont's rows placed in
// the taller cell, and the fallbacks.
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/HexDigits.h"
#include "disk/preboot/fontgen/FontPackage.h"
#include "testing/ReadRest.h"

namespace zxp::boot::font {
namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The 19 rows of the glyph for `code`, or empty when the package has none.
std::vector<std::uint8_t> glyphOf(const std::vector<std::uint8_t>& list, char16_t code)
{
    const std::size_t count = list[kListHeaderBytes + 4] | list[kListHeaderBytes + 5] << 8;
    for (std::size_t g = 0; g < count; ++g) {
        const std::uint8_t* glyph = list.data() + kListHeaderBytes + kFontHeaderBytes + g * kGlyphBytes;
        if ((glyph[0] | glyph[1] << 8) == code)
            return {glyph + 3, glyph + kGlyphBytes};
    }
    return {};
}

TEST(FontPackage, HeadersCarryTheLengthsOfTheGlyphsEmitted)
{
    const std::vector<std::uint8_t> list = BuildPackageList("");
    const std::vector<char16_t> codes = CoveredCodePoints();
    ASSERT_EQ(codes.size(), 1073u);
    EXPECT_EQ(std::memcmp(list.data(), kListGuid, 16), 0);
    char guid[38];
    formatGuidText(list.data(), guid);
    EXPECT_EQ(std::string(guid, sizeof guid), "{7EB8AE0D-0A45-4D35-955B-646A8203D871}") << "the list's identifier";
    EXPECT_EQ(le32(list, 16), list.size());
    EXPECT_EQ(list.size(), 20u + 8 + 1073 * 22 + 4);
    const std::uint32_t font = le32(list, 20);
    EXPECT_EQ(font >> 24, kSimpleFontPackage);
    EXPECT_EQ(font & 0xFFFFFF, 8u + 1073 * 22);
    EXPECT_EQ(list[24] | list[25] << 8, 1073);
    EXPECT_EQ(list[26] | list[27] << 8, 0); // no wide glyphs
    EXPECT_EQ(le32(list, list.size() - 4), 4u | std::uint32_t{kEndPackage} << 24);
    // Records in the order of the ranges, each with attribute 0.
    for (std::size_t g = 0; g < codes.size(); ++g) {
        const std::uint8_t* glyph = list.data() + 28 + g * 22;
        ASSERT_EQ(glyph[0] | glyph[1] << 8, codes[g]) << g;
        ASSERT_EQ(glyph[2], 0) << g;
    }
    for (char16_t code : {u'\u0020', u'\u007E', u'\u00A0', u'\u024E', u'\u2191', u'\u25C4', u'\uE002'})
        EXPECT_FALSE(glyphOf(list, code).empty()) << std::hex << int(code);
    for (char16_t code : {u'\u007F', u'\u00FF', u'\u017F', u'\u2501', u'\u2590'})
        EXPECT_TRUE(glyphOf(list, code).empty()) << std::hex << int(code);
}

TEST(FontPackage, UnifontRowsSitInTheTallerCellAndFramesStayClosed)
{
    const std::string hex = "0041:0000000018242442427E424242420000\n"
                            "2554:0000000000001F101714141414141414\r\n"
                            "3000:00000000000000000000000000000000000000000000000000000000000000FF\n"
                            "0042:not a glyph\n";
    const std::vector<std::uint8_t> list = BuildPackageList(hex);
    const std::vector<std::uint8_t> a = glyphOf(list, u'A');
    const std::vector<std::uint8_t> wantA = {0,    0,    0,    0,    0,    0x18, 0x24, 0x24, 0x42, 0x42,
                                             0x7E, 0x42, 0x42, 0x42, 0x42, 0,    0,    0,    0};
    EXPECT_EQ(a, wantA);
    // A frame corner continues its edge rows into the padding: the vertical stroke reaches the cell's foot.
    const std::vector<std::uint8_t> corner = glyphOf(list, u'\u2554');
    ASSERT_EQ(corner.size(), 19u);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[7], 0x1F);
    EXPECT_EQ(corner[17], 0x14);
    EXPECT_EQ(corner[18], 0x14);
    // Code points without a usable 8 x 16 glyph get the empty box.
    const std::vector<std::uint8_t> box = glyphOf(list, u'B');
    EXPECT_EQ(box[3], 0x7E);
    EXPECT_EQ(box[9], 0x42);
    EXPECT_EQ(box[15], 0x7E);
    // The keyboard symbol is drawn whatever the hex file holds, across three cells.
    for (char16_t code : {u'\uE000', u'\uE001', u'\uE002'}) {
        const std::vector<std::uint8_t> part = glyphOf(list, code);
        EXPECT_NE(part[4], 0) << std::hex << int(code);
        EXPECT_NE(part[12], 0) << std::hex << int(code);
    }
}

// With the hex file the build uses (Debian's unifont), a covered code point gets the box exactly when
// Unifont draws it only wide (format characters, a few signs).
TEST(FontPackage, DebiansUnifontGivesEveryNarrowGlyph)
{
    std::ifstream in("/usr/share/unifont/unifont.hex", std::ios::binary);
    if (!in)
        GTEST_SKIP() << "missing: unifont (/usr/share/unifont/unifont.hex)";
    const std::string hex = zxp::testing::readRest(in);
    std::set<unsigned> narrow;
    std::istringstream lines(hex);
    for (std::string line; std::getline(lines, line);)
        if (line.size() == 37 && line[4] == ':')
            narrow.insert(static_cast<unsigned>(std::stoul(line.substr(0, 4), nullptr, 16)));
    const std::vector<std::uint8_t> list = BuildPackageList(hex);
    const std::vector<std::uint8_t> box = glyphOf(BuildPackageList(""), u'A');
    int boxes = 0;
    for (char16_t code : CoveredCodePoints()) {
        if (code >= 0xE000)
            continue;
        const bool isBox = glyphOf(list, code) == box;
        EXPECT_EQ(isBox, narrow.count(code) == 0) << std::hex << int(code);
        boxes += isBox ? 1 : 0;
    }
    EXPECT_LT(boxes, 60);
    EXPECT_EQ(glyphOf(list, u'A')[6], 0x24);
}

} // namespace
} // namespace zxp::boot::font
