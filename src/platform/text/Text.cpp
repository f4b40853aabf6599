/*
 * Converts text between UTF-16, UTF-8 and UTF-32 and offers bounded copies, lengths and ASCII or
 * simple case changes. Each conversion loops over one decoder, which reads a code point and moves
 * the index on, and hands the result to an appender for the target form. The strict conversions
 * stop at the first decoding failure, while the lossy ones put U+FFFD in its place and go on. The
 * decoders need a non-empty rest of input, which the callers' loop conditions ensure.
 */
#include "platform/text/Text.h"

#include <algorithm>
#include <cwctype>

#include <locale.h>

namespace zxp::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes the lead byte with the length marker, then six bits per continuation byte. U+00E9 gives
// 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. The code point is not checked here, so callers pass only
// decoded values or the replacement.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split in two halves: U+1F512 becomes 0xF512,
        // giving D83D and DD12.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one code point at i; returns false on malformed input and advances past the bad unit.
bool nextFromUtf16(std::u16string_view s, std::size_t& i, char32_t& cp)
{
    char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return true;
    }
    // A high surrogate counts only with a low one right behind it. If the next unit is something
    // else it stays unread, so it is decoded on its own in the next call.
    if (u <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        // D83D DD12 gives 0x10000 + 0xF400 + 0x112 = U+1F512.
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i++] - 0xDC00);
        return true;
    }
    return false;
}

// Decodes one code point at i and moves i on by at least one byte even on failure, so the calling
// loops come to an end. On failure cp may hold a partial value and must not be used.
bool nextFromUtf8(std::string_view s, std::size_t& i, char32_t& cp)
{
    auto b0 = static_cast<unsigned char>(s[i]);
    int extra;
    // The smallest value that needs this sequence length; anything below it is an overlong form.
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        min = 0x10000;
        cp = b0 & 0x07;
    } else {
        // A stray continuation byte or an impossible lead byte is skipped alone.
        ++i;
        return false;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
            // The byte that broke the sequence is not consumed. E2 followed by 'A' fails once, and
            // the next call still reads the 'A'.
            i = j;
            return false;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    i = j;
    // C0 AF decodes to 0x2F, below the minimum of 0x80, and is refused here with both bytes
    // consumed.
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

template <typename Ch> bool asciiEqualsNoCase(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b)
{
    if (a.size() != b.size())
        return false;
    auto lower = [](Ch c) { return (c >= 'A' && c <= 'Z') ? static_cast<Ch>(c + ('a' - 'A')) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

std::optional<std::string> toUtf8(std::u16string_view text)
{
    std::string out;
    // A lower bound: a UTF-16 unit takes at least one byte in UTF-8.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!nextFromUtf16(text, i, cp))
            return std::nullopt;
        appendUtf8(out, cp);
    }
    return out;
}

std::optional<std::u16string> toUtf16(std::string_view text)
{
    std::u16string out;
    // Enough for any input, since UTF-8 never has fewer bytes than UTF-16 has units.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        if (!nextFromUtf8(text, i, cp))
            return std::nullopt;
        appendUtf16(out, cp);
    }
    return out;
}

std::string toUtf8Lossy(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        appendUtf8(out, nextFromUtf16(text, i, cp) ? cp : kReplacement);
    }
    return out;
}

std::u16string toUtf16Lossy(std::string_view text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        appendUtf16(out, nextFromUtf8(text, i, cp) ? cp : kReplacement);
    }
    return out;
}

std::size_t boundedLength(const char16_t* text, std::size_t cap)
{
    if (text == nullptr)
        return 0;
    std::size_t n = 0;
    // The bound is tested first, so text[cap] is not read; without a NUL the result is cap.
    while (n < cap && text[n] != u'\0')
        ++n;
    return n;
}

std::size_t boundedLength(const char* text, std::size_t cap)
{
    if (text == nullptr)
        return 0;
    std::size_t n = 0;
    while (n < cap && text[n] != '\0')
        ++n;
    return n;
}

bool copyToBuffer(std::u16string_view text, char16_t* buf, std::size_t cap)
{
    if (buf == nullptr || cap == 0)
        return false;
    // The terminator needs a place too: five characters fit a cap of 6, six do not.
    if (text.size() + 1 > cap) {
        buf[0] = u'\0';
        return false;
    }
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = u'\0';
    return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // The byte at the limit is the first one left out; a continuation byte there means the
    // character it belongs to started before the limit.
    std::size_t cut = maxBytes;
    // The early return above guarantees that text[cut] exists. For "ab", a three-byte character
    // and "c" with a limit of 4, cut steps from 4 over 3 to the lead byte at 2, leaving "ab".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

bool copyToBuffer(std::string_view text, char* buf, std::size_t cap)
{
    if (buf == nullptr || cap == 0)
        return false;
    if (text.size() + 1 > cap) {
        buf[0] = '\0';
        return false;
    }
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = '\0';
    return true;
}

bool equalsNoCase(std::u16string_view a, std::u16string_view b)
{
    return asciiEqualsNoCase(a, b);
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return asciiEqualsNoCase(a, b);
}

namespace {

template <typename Char> std::basic_string<Char> lowerAscii(std::basic_string_view<Char> text)
{
    std::basic_string<Char> out(text);
    for (Char& c : out)
        if (c >= Char('A') && c <= Char('Z'))
            c = static_cast<Char>(c - Char('A') + Char('a'));
    return out;
}

} // namespace

std::u16string toLowerAscii(std::u16string_view text)
{
    return lowerAscii(text);
}

std::string toLowerAscii(std::string_view text)
{
    return lowerAscii(text);
}

namespace {

// C.UTF-8 carries the full simple case mapping in glibc; without it only ASCII is upper-cased.
locale_t utf8Locale()
{
    // Created once on first use and kept for the life of the process; the program's global locale
    // is not touched.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t upperSimple(char32_t cp)
{
    if (cp < 0x80)
        return cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp;
    const locale_t locale = utf8Locale();
    if (locale == static_cast<locale_t>(nullptr))
        return cp;
    const auto upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
    // A mapping out of the valid range (never in glibc's table) keeps the character.
    return upper <= 0x10FFFF && (upper < 0xD800 || upper > 0xDFFF) ? upper : cp;
}

} // namespace

std::string toUpperSimple(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        char32_t cp = 0;
        if (nextFromUtf8(utf8, i, cp))
            appendUtf8(out, upperSimple(cp));
        else
            out.append(utf8.substr(start, i - start));
    }
    return out;
}

std::u32string toUtf32Lossy(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        out.push_back(nextFromUtf8(utf8, i, cp) ? cp : kReplacement);
    }
    return out;
}

} // namespace zxp::platform
