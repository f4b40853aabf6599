// Character conversions of FAT names: code page 437 both ways, upper case in the code page and in
// Unicode, and UTF-8 at the module's edge.
#include <algorithm>

#include "formats/media/fat/Fat.h"
#include "formats/media/fat/FatTables.h"

namespace zxp::fat {

// Code units below 0x80 are handled by arithmetic; the rest need kUnicodeUpper sorted by lower for
// the binary search. A unit without an entry comes back unchanged.
char16_t UnicodeUpper(char16_t c)
{
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 0x20) : c;
    const CasePair* end = kUnicodeUpper + kUnicodeUpperCount;
    const CasePair* found = std::lower_bound(kUnicodeUpper, end, c,
                                             [](const CasePair& pair, char16_t value) { return pair.lower < value; });
    return found != end && found->lower == c ? found->upper : c;
}

std::uint8_t UnicodeToCp437(char16_t c)
{
    if (c < 0x80)
        return static_cast<std::uint8_t>(c);
    // A linear search of the upper half: a match at index 5 gives byte 0x85. U+0000 also yields 0,
    // through the branch above.
    for (unsigned i = 0; i < 128; ++i) {
        if (kCp437ToUnicode[i] == c)
            return static_cast<std::uint8_t>(0x80 + i);
    }
    return 0;
}

char16_t Cp437ToUnicode(std::uint8_t b)
{
    return b < 0x80 ? b : kCp437ToUnicode[b - 0x80];
}

// A malformed sequence becomes U+FFFD and skips one byte, so decoding picks up again at the next
// valid lead byte.
std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length; 0 marks a stray continuation byte or a lead of
        // 0xF8 and above.
        unsigned length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = length != 0 && i + length <= text.size();
        for (unsigned k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // The smallest value each length may carry, which rejects overlong forms: C0 80 decodes to
        // 0, below 0x80. The test below also refuses surrogates and values past 0x10FFFF.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < kMin[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A high surrogate followed by a low one is joined, and ++i consumes the second unit; a
        // surrogate without its partner becomes U+FFFD.
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 gives C3 A9: the top bits go in the lead byte, the low six in the
            // continuation byte.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace zxp::fat
