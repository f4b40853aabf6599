/*
 * Stateless helpers that clean, wrap, search, convert and hash the text of messages and armoured
 * blocks. Some edit the caller's string in place, and the blanking ones keep its length so that
 * offsets found earlier stay valid. Others build a new string or report a region by offset and
 * length. Failure shows as an empty optional, false, -1 or a status code, depending on the
 * function. The algorithm maps at the end serve the key look-ups, which compare token ids with
 * stored ones.
 */
#include "mail/exchange/core/ExchText.h"

#include "clients/zxpapi/zxpapi.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace zxp::exch {

namespace {

constexpr std::uint32_t kNoUnicodeTranslation = 1113 | 0x20000000u;

char lowerAscii(char c)
{
    // ASCII only and independent of the locale; bytes of multi-byte characters pass unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::size_t WrappedLength(std::size_t n, std::uint16_t w)
{
    if (n == 0 || w == 0)
        return n;
    // Each full piece adds two bytes, less the pair after a last piece that is exactly full. With
    // w = 5, n = 12 gives 12 + 4 = 16, and n = 10 gives 10 + 4 - 2 = 12. WrapLines reserves by
    // this figure, so the two must agree.
    return n + 2 * (n / w) - (n % w == 0 ? 2 : 0);
}

std::string WrapLines(std::string_view text, std::uint16_t w)
{
    if (w == 0)
        return std::string(text);
    std::string out;
    out.reserve(WrappedLength(text.size(), w));
    for (std::size_t at = 0; at < text.size(); at += w) {
        if (at != 0)
            out.append("\r\n");
        out.append(text.substr(at, w));
    }
    return out;
}

void StripWhitespace(std::string& text)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // removed too.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

void BlankOccurrences(std::string& text, std::string_view pattern, bool toNul)
{
    // An empty pattern is found at every position without advancing, so the loop below would not
    // end.
    if (pattern.empty())
        return;
    const char fill = toNul ? '\0' : '\n';
    // The search goes on after the overwritten bytes, so overlapping matches are not seen: the
    // pattern "aa" in "aaa" leaves the last a.
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + pattern.size()))
        std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), pattern.size(), fill);
}

std::size_t BlankLeadLines(std::string& text, std::size_t p)
{
    // A start past the end is clamped, and the text's length comes back. For "abc\ndef\nghi" and p
    // = 1, bytes 1 to 6 are all line feeds afterwards, the leading a and "ghi" stay, and the
    // result is 7.
    std::size_t at = std::min(p, text.size());
    for (; at < text.size() && text[at] != '\n'; ++at)
        text[at] = '\n';
    if (at < text.size())
        ++at;
    for (; at < text.size() && text[at] != '\n'; ++at)
        text[at] = '\n';
    return at;
}

std::optional<std::string> QuotePrefixLines(std::string_view prefix, std::string_view text)
{
    if (prefix.empty() || text.empty())
        return std::nullopt;
    // The text ends at its first NUL, as the decoded plaintext does.
    text = text.substr(0, std::min(text.size(), text.find('\0')));
    std::string out(prefix);
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        // Empty lines vanish: the prefix "> " with "a\n\nb" gives "> a\n> b\n> ", ending in a
        // prefix with no line after it. A CR belongs to its line, so a blank line ended by CR LF
        // is not empty here.
        if (lineEnd > lineStart) {
            out.append(text.substr(lineStart, lineEnd - lineStart));
            out.push_back('\n');
            out.append(prefix);
        }
        lineStart = lineEnd + 1;
    }
    return out;
}

bool TextDigest(std::span<const std::uint8_t> data, bool filter, std::span<std::uint8_t, kHashSize> out)
{
    SecureBuffer kept;
    std::size_t count = 0;
    if (filter) {
        // Sized for the case that every byte is kept; count holds how many really are.
        kept = SecureBuffer(data.size());
        for (const std::uint8_t b : data)
            if ((b >= 0x20 && b <= 0x7F) || b == '\r' || b == '\n')
                kept[count++] = b;
    } else {
        kept = SecureBuffer(data.data(), data.size());
        count = data.size();
    }
    // The last byte is left out after filtering, not before. "Hi\t\n" filtered keeps three bytes,
    // H, i and the line feed, and "Hi" is hashed. The test for zero stops the subtraction from
    // wrapping round.
    const std::size_t hashed = count == 0 ? 0 : count - 1;
    // The library takes a 32-bit length; a larger one would be cut by the cast and hash only part
    // of the data.
    if (hashed > std::numeric_limits<std::uint32_t>::max())
        return false;
    return Zxp_HashBuffer(out.data(), kept.data(), static_cast<std::uint32_t>(hashed)) == 0;
}

std::size_t RemoveByte(std::string& text, char value)
{
    std::erase(text, value);
    return text.size();
}

bool IsAllSpaces(std::string_view text)
{
    // True for an empty text as well.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' '; });
}

bool IsAllSpacesW(std::u16string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c == u' '; });
}

std::string PlainTextToHtmlParagraphs(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4 + 32);
    std::size_t lineStart = 0;
    for (;;) {
        // Only CR LF separates lines; a lone CR or LF is copied into the paragraph. Text with
        // mixed line ends should go through NormaliseLineEnds first.
        const std::size_t lineEnd = text.find("\r\n", lineStart);
        const std::string_view line =
            text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        if (line.empty() || IsAllSpaces(line)) {
            out.append("<DIV><SPAN></SPAN>&nbsp;</DIV>\r\n");
        } else {
            out.append("<DIV><SPAN>");
            // One pass over the source, so the ampersand of an inserted entity is not escaped a
            // second time.
            for (const char c : line) {
                switch (c) {
                case '&':
                    out.append("&amp;");
                    break;
                case '<':
                    out.append("&lt;");
                    break;
                case '>':
                    out.append("&gt;");
                    break;
                case '"':
                    out.append("&quot;");
                    break;
                default:
                    out.push_back(c);
                }
            }
            out.append("</SPAN></DIV>\r\n");
        }
        // Tested after the line is written, so a text ending in CR LF yields one more empty
        // paragraph, and an empty text yields exactly one.
        if (lineEnd == std::string_view::npos)
            break;
        lineStart = lineEnd + 2;
    }
    return out;
}

std::string NormaliseLineEnds(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Neighbours are looked up in the source, not in out, so an existing CR LF passes
        // unchanged and a second run alters nothing. "a\nb\rc" becomes "a\r\nb\r\nc", and "\r\r\n"
        // becomes two line ends.
        if (c == '\n' && (i == 0 || text[i - 1] != '\r'))
            out.push_back('\r');
        out.push_back(c);
        if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            out.push_back('\n');
    }
    return out;
}

std::uint32_t WideToUtf8(std::u16string_view text, std::string& out)
{
    std::optional<std::string> utf8 = platform::toUtf8(text);
    // out is written only on success, so the caller's earlier text survives a failure.
    if (!utf8)
        return kNoUnicodeTranslation;
    out = std::move(*utf8);
    return 0;
}

std::uint32_t Utf8ToWide(std::string_view text, std::u16string& out)
{
    std::optional<std::u16string> wide = platform::toUtf16(text);
    if (!wide)
        return kNoUnicodeTranslation;
    out = std::move(*wide);
    return 0;
}

std::optional<std::size_t> FindBytes(std::string_view data, std::string_view pattern)
{
    // A plain find() reports an empty pattern at offset 0; here it counts as not found.
    if (data.empty() || pattern.empty() || pattern.size() > data.size())
        return std::nullopt;
    const std::size_t at = data.find(pattern);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

bool FindMarkedRegion(std::string_view data, std::string_view begin, std::string_view end, std::size_t& offset,
                      std::size_t& length)
{
    const std::optional<std::size_t> b = FindBytes(data, begin);
    if (!b)
        return false;
    // The extra one skips the byte after the marker, whatever it is. For "BEGIN\nabcEND" with the
    // markers BEGIN and END, start is 0 + 5 + 1 = 6.
    const std::size_t start = *b + begin.size() + 1;
    if (start >= data.size())
        return false;
    const std::optional<std::size_t> e = FindBytes(data.substr(start), end);
    if (!e)
        return false;
    offset = start;
    // The search ran on the part from start, so its result is already the length: 3 for "abc" in
    // that example. Both outputs keep their old values when the function returns false.
    length = *e;
    return true;
}

std::int32_t AlgorithmIdToInternal(std::int32_t apiId)
{
    // Must stay the exact inverse of AlgorithmIdToExternal: a pair added to one switch has to be
    // added to the other.
    switch (apiId) {
    case 1:
        return 3;
    case 2:
        return 5;
    case 3:
        return 9;
    default:
        return -1;
    }
}

std::int32_t AlgorithmIdToExternal(std::int32_t storedId)
{
    switch (storedId) {
    case 3:
        return 1;
    case 5:
        return 2;
    case 9:
        return 3;
    default:
        return -1;
    }
}

bool HasExtension(std::string_view name, std::string_view ext)
{
    const std::size_t dot = name.rfind('.');
    if (ext.empty() || dot == std::string_view::npos)
        return false;
    // The tail includes the dot, so an ext given without one does not match.
    const std::string_view tail = name.substr(dot);
    return tail.size() == ext.size() && std::equal(tail.begin(), tail.end(), ext.begin(),
                                                   [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

std::string StripExtension(std::string_view path, std::string_view ext)
{
    const std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && (ext.empty() || HasExtension(path, ext)))
        return std::string(path.substr(0, dot));
    return std::string(path);
}

} // namespace zxp::exch
