/*
 * Turns the HTML of a message into plain text in one pass from left to right, rejecting no input.
 * The main loop separates comments, declarations, tags and text; readTag takes a tag apart, and
 * reference resolves character references in both text and attribute values. Results go to a
 * TextWriter, which holds spaces and line breaks back until the next text shows whether they are
 * needed. Open lists, preformatted depth, table cells and the current link are local state of the
 * loop. An open link must be closed before finish, which empties the writer and so comes last.
 */
#include "mail/host/HtmlText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

namespace zxp::mail {
namespace htmltext {
namespace {

struct NamedReference
{
    // Without '&' and ';'. Case matters: "Alpha" and "alpha" are different characters.
    std::string_view name;
    char32_t value;
};

// The character references of HTML 4, which is what mail written by any client uses.
constexpr NamedReference kNamed[] = {
    {"AElig", 0xC6},    {"Aacute", 0xC1},   {"Acirc", 0xC2},    {"Agrave", 0xC0},   {"Alpha", 0x391},
    {"Aring", 0xC5},    {"Atilde", 0xC3},   {"Auml", 0xC4},     {"Beta", 0x392},    {"Ccedil", 0xC7},
    {"Chi", 0x3A7},     {"Dagger", 0x2021}, {"Delta", 0x394},   {"ETH", 0xD0},      {"Eacute", 0xC9},
    {"Ecirc", 0xCA},    {"Egrave", 0xC8},   {"Epsilon", 0x395}, {"Eta", 0x397},     {"Euml", 0xCB},
    {"Gamma", 0x393},   {"Iacute", 0xCD},   {"Icirc", 0xCE},    {"Igrave", 0xCC},   {"Iota", 0x399},
    {"Iuml", 0xCF},     {"Kappa", 0x39A},   {"Lambda", 0x39B},  {"Mu", 0x39C},      {"Ntilde", 0xD1},
    {"Nu", 0x39D},      {"OElig", 0x152},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},    {"Ograve", 0xD2},
    {"Omega", 0x3A9},   {"Omicron", 0x39F}, {"Oslash", 0xD8},   {"Otilde", 0xD5},   {"Ouml", 0xD6},
    {"Phi", 0x3A6},     {"Pi", 0x3A0},      {"Prime", 0x2033},  {"Psi", 0x3A8},     {"Rho", 0x3A1},
    {"Scaron", 0x160},  {"Sigma", 0x3A3},   {"THORN", 0xDE},    {"Tau", 0x3A4},     {"Theta", 0x398},
    {"Uacute", 0xDA},   {"Ucirc", 0xDB},    {"Ugrave", 0xD9},   {"Upsilon", 0x3A5}, {"Uuml", 0xDC},
    {"Xi", 0x39E},      {"Yacute", 0xDD},   {"Yuml", 0x178},    {"Zeta", 0x396},    {"aacute", 0xE1},
    {"acirc", 0xE2},    {"acute", 0xB4},    {"aelig", 0xE6},    {"agrave", 0xE0},   {"alefsym", 0x2135},
    {"alpha", 0x3B1},   {"amp", 0x26},      {"and", 0x2227},    {"ang", 0x2220},    {"aring", 0xE5},
    {"asymp", 0x2248},  {"atilde", 0xE3},   {"auml", 0xE4},     {"bdquo", 0x201E},  {"beta", 0x3B2},
    {"brvbar", 0xA6},   {"bull", 0x2022},   {"cap", 0x2229},    {"ccedil", 0xE7},   {"cedil", 0xB8},
    {"cent", 0xA2},     {"chi", 0x3C7},     {"circ", 0x2C6},    {"clubs", 0x2663},  {"cong", 0x2245},
    {"copy", 0xA9},     {"crarr", 0x21B5},  {"cup", 0x222A},    {"curren", 0xA4},   {"dArr", 0x21D3},
    {"dagger", 0x2020}, {"darr", 0x2193},   {"deg", 0xB0},      {"delta", 0x3B4},   {"diams", 0x2666},
    {"divide", 0xF7},   {"eacute", 0xE9},   {"ecirc", 0xEA},    {"egrave", 0xE8},   {"empty", 0x2205},
    {"emsp", 0x2003},   {"ensp", 0x2002},   {"epsilon", 0x3B5}, {"equiv", 0x2261},  {"eta", 0x3B7},
    {"eth", 0xF0},      {"euml", 0xEB},     {"euro", 0x20AC},   {"exist", 0x2203},  {"fnof", 0x192},
    {"forall", 0x2200}, {"frac12", 0xBD},   {"frac14", 0xBC},   {"frac34", 0xBE},   {"frasl", 0x2044},
    {"gamma", 0x3B3},   {"ge", 0x2265},     {"gt", 0x3E},       {"hArr", 0x21D4},   {"harr", 0x2194},
    {"hearts", 0x2665}, {"hellip", 0x2026}, {"iacute", 0xED},   {"icirc", 0xEE},    {"iexcl", 0xA1},
    {"igrave", 0xEC},   {"image", 0x2111},  {"infin", 0x221E},  {"int", 0x222B},    {"iota", 0x3B9},
    {"iquest", 0xBF},   {"isin", 0x2208},   {"iuml", 0xEF},     {"kappa", 0x3BA},   {"lArr", 0x21D0},
    {"lambda", 0x3BB},  {"lang", 0x2329},   {"laquo", 0xAB},    {"larr", 0x2190},   {"lceil", 0x2308},
    {"ldquo", 0x201C},  {"le", 0x2264},     {"lfloor", 0x230A}, {"lowast", 0x2217}, {"loz", 0x25CA},
    {"lrm", 0x200E},    {"lsaquo", 0x2039}, {"lsquo", 0x2018},  {"lt", 0x3C},       {"macr", 0xAF},
    {"mdash", 0x2014},  {"micro", 0xB5},    {"middot", 0xB7},   {"minus", 0x2212},  {"mu", 0x3BC},
    {"nabla", 0x2207},  {"nbsp", 0xA0},     {"ndash", 0x2013},  {"ne", 0x2260},     {"ni", 0x220B},
    {"not", 0xAC},      {"notin", 0x2209},  {"nsub", 0x2284},   {"ntilde", 0xF1},   {"nu", 0x3BD},
    {"oacute", 0xF3},   {"ocirc", 0xF4},    {"oelig", 0x153},   {"ograve", 0xF2},   {"oline", 0x203E},
    {"omega", 0x3C9},   {"omicron", 0x3BF}, {"oplus", 0x2295},  {"or", 0x2228},     {"ordf", 0xAA},
    {"ordm", 0xBA},     {"oslash", 0xF8},   {"otilde", 0xF5},   {"otimes", 0x2297}, {"ouml", 0xF6},
    {"para", 0xB6},     {"part", 0x2202},   {"permil", 0x2030}, {"perp", 0x22A5},   {"phi", 0x3C6},
    {"pi", 0x3C0},      {"piv", 0x3D6},     {"plusmn", 0xB1},   {"pound", 0xA3},    {"prime", 0x2032},
    {"prod", 0x220F},   {"prop", 0x221D},   {"psi", 0x3C8},     {"quot", 0x22},     {"rArr", 0x21D2},
    {"radic", 0x221A},  {"rang", 0x232A},   {"raquo", 0xBB},    {"rarr", 0x2192},   {"rceil", 0x2309},
    {"rdquo", 0x201D},  {"real", 0x211C},   {"reg", 0xAE},      {"rfloor", 0x230B}, {"rho", 0x3C1},
    {"rlm", 0x200F},    {"rsaquo", 0x203A}, {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"scaron", 0x161},
    {"sdot", 0x22C5},   {"sect", 0xA7},     {"shy", 0xAD},      {"sigma", 0x3C3},   {"sigmaf", 0x3C2},
    {"sim", 0x223C},    {"spades", 0x2660}, {"sub", 0x2282},    {"sube", 0x2286},   {"sum", 0x2211},
    {"sup", 0x2283},    {"sup1", 0xB9},     {"sup2", 0xB2},     {"sup3", 0xB3},     {"supe", 0x2287},
    {"szlig", 0xDF},    {"tau", 0x3C4},     {"there4", 0x2234}, {"theta", 0x3B8},   {"thetasym", 0x3D1},
    {"thinsp", 0x2009}, {"thorn", 0xFE},    {"tilde", 0x2DC},   {"times", 0xD7},    {"trade", 0x2122},
    {"uArr", 0x21D1},   {"uacute", 0xFA},   {"uarr", 0x2191},   {"ucirc", 0xFB},    {"ugrave", 0xF9},
    {"uml", 0xA8},      {"upsih", 0x3D2},   {"upsilon", 0x3C5}, {"uuml", 0xFC},     {"weierp", 0x2118},
    {"xi", 0x3BE},      {"yacute", 0xFD},   {"yen", 0xA5},      {"yuml", 0xFF},     {"zeta", 0x3B6},
    {"zwj", 0x200D},    {"zwnj", 0x200C},
};

// A numeric reference in 0x80-0x9F names the windows-1252 character there, as browsers read it.
constexpr std::array<char16_t, 32> kWindows1252 = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// The white space of HTML, independent of the locale. Bytes of a multi-byte UTF-8 character do not
// match, so callers may test text byte by byte.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Zero, lone surrogates and values past U+10FFFF become U+FFFD, so a numeric reference cannot put
// a NUL or an invalid sequence into the text.
std::string utf8Of(char32_t c)
{
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    std::u16string units;
    if (c >= 0x10000) {
        // A character beyond 16 bits needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        units += static_cast<char16_t>(c);
    }
    return platform::toUtf8Lossy(units);
}

// The character of the reference at `text[at]` ('&'), and where the text goes on after it; nullopt
// for an ampersand that starts none, which stays as it is.
std::optional<std::pair<char32_t, std::size_t>> reference(std::string_view text, std::size_t at, bool inAttribute)
{
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex)
            ++i;
        const std::size_t digits = i;
        std::uint32_t value = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            // Held at 0x110000, one past the last code point, so that a long run of digits cannot
            // overflow and wrap round to a valid character. utf8Of later turns that value into
            // U+FFFD.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit), 0x110000);
        }
        // "&#;" and "&#x;" have no digits and stay as they are written.
        if (i == digits)
            return std::nullopt;
        if (i < text.size() && text[i] == ';')
            ++i;
        char32_t c = value;
        // "&#128;" gives 0x80, index 0 of the table, and so the euro sign 0x20AC.
        if (value >= 0x80 && value <= 0x9F)
            c = kWindows1252[value - 0x80];
        return std::pair{c, i};
    }
    // The longest run of letters and digits is the candidate name; digits belong to it because of
    // names such as "frac12" and "sup2".
    std::size_t end = i;
    while (end < text.size() && isAlnum(text[end]))
        ++end;
    const std::string_view name = text.substr(i, end - i);
    const auto value = [](std::string_view wanted) -> std::optional<char32_t> {
        for (const NamedReference& named : kNamed)
            if (named.name == wanted)
                return named.value;
        return std::nullopt;
    };
    if (end < text.size() && text[end] == ';') {
        if (const auto c = value(name))
            return std::pair{*c, end + 1};
    }
    // The oldest references were written without their semicolon too, and are still read so; in an
    // attribute one followed by a letter, digit or '=' is part of the value ("?a=1&copy=2").
    for (const std::string_view legacy : {"nbsp", "quot", "copy", "amp", "reg", "lt", "gt"}) {
        if (!name.starts_with(legacy))
            continue;
        const std::size_t after = i + legacy.size();
        if (inAttribute && after < text.size() && (isAlnum(text[after]) || text[after] == '='))
            return std::nullopt;
        return std::pair{*value(legacy), after};
    }
    return std::nullopt;
}

// Resolves the references of an attribute value under the stricter attribute rule. "a&amp;b"
// becomes "a&b", while an ampersand that starts no reference is copied and the scan moves on by
// one byte.
std::string decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            if (const auto ref = reference(text, i, true)) {
                out += utf8Of(ref->first);
                i = ref->second;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Changes ASCII letters only, so the length stays the same and UTF-8 sequences are left intact.
std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Tag
{
    std::string name; // lower case
    bool closing = false;
    std::vector<std::pair<std::string, std::string>> attributes; // lower-case names, decoded values

    // The first of several attributes with the same name wins. A missing attribute and an empty
    // one both give an empty string.
    std::string attribute(std::string_view wanted) const
    {
        for (const auto& [key, value] : attributes)
            if (key == wanted)
                return value;
        return {};
    }
};

// The tag at `html[at]` ('<' before a letter or '/'), and where the text goes on after it.
std::size_t readTag(std::string_view html, std::size_t at, Tag& tag)
{
    // The caller has already checked that a character follows '<', and that a letter follows a
    // '/', so the unchecked read below stays in range and the tag name is not empty.
    std::size_t i = at + 1;
    tag.closing = html[i] == '/';
    if (tag.closing)
        ++i;
    const std::size_t nameStart = i;
    while (i < html.size() && !isSpace(html[i]) && html[i] != '/' && html[i] != '>')
        ++i;
    tag.name = lowered(html.substr(nameStart, i - nameStart));
    while (i < html.size() && html[i] != '>') {
        if (isSpace(html[i]) || html[i] == '/') {
            ++i;
            continue;
        }
        const std::size_t attrStart = i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/')
            ++i;
        std::string name = lowered(html.substr(attrStart, i - attrStart));
        // Reached at a '=' with no name before it. Stepping over it is what keeps the loop moving.
        if (name.empty()) {
            ++i;
            continue;
        }
        // Looks past white space for '=' with a separate index. If there is none, i stays behind
        // the name, and the next word is read as an attribute of its own, as in "<input disabled
        // checked>".
        std::size_t j = i;
        while (j < html.size() && isSpace(html[j]))
            ++j;
        std::string value;
        if (j < html.size() && html[j] == '=') {
            ++j;
            while (j < html.size() && isSpace(html[j]))
                ++j;
            if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
                const char quote = html[j];
                const std::size_t close = html.find(quote, j + 1);
                // A quoted value may contain '>' and white space. If its closing quote is missing,
                // it takes the rest of the input.
                const std::size_t valueEnd = close == std::string_view::npos ? html.size() : close;
                value = decoded(html.substr(j + 1, valueEnd - j - 1));
                i = valueEnd == html.size() ? valueEnd : valueEnd + 1;
            } else {
                const std::size_t valueStart = j;
                // A '/' does not end an unquoted value, because addresses written without quotes
                // contain it.
                while (j < html.size() && !isSpace(html[j]) && html[j] != '>')
                    ++j;
                value = decoded(html.substr(valueStart, j - valueStart));
                i = j;
            }
        }
        tag.attributes.emplace_back(std::move(name), std::move(value));
    }
    // One past the '>', or the end of the input when the tag is cut off; the caller's loop then
    // ends.
    return i < html.size() ? i + 1 : i;
}

// Elements that stand on lines of their own.
bool isBlock(std::string_view name)
{
    static constexpr std::string_view kBlocks[] = {
        "address",  "article",    "aside",   "blockquote", "center", "dd",     "div",   "dl", "dt",
        "fieldset", "figcaption", "figure",  "footer",     "form",   "header", "hr",    "li", "main",
        "nav",      "ol",         "section", "table",      "tbody",  "tfoot",  "thead", "tr", "ul",
    };
    return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// Those with an empty line before and after them.
bool isParagraph(std::string_view name)
{
    return name == "p" || name == "pre" || (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6');
}

// Builds the output while keeping a wanted space and wanted line ends pending. In "a </p><p> b"
// the space after "a" and the two break requests stay pending until "b" arrives; the breaks then
// go out as two line ends and cancel the space, giving "a", an empty line and "b".
class TextWriter
{
public:
    // Room for the text at once, so that growing leaves no copies of it behind.
    explicit TextWriter(std::size_t expected) { m_out.reserve(expected); }
    // Text as it stands in the markup: runs of white space are one space, none at a line's start.
    void text(std::string_view utf8)
    {
        for (const char c : utf8) {
            if (isSpace(c)) {
                // Only noted, and kept across calls, so white space on both sides of a tag still
                // becomes a single space.
                m_space = true;
                continue;
            }
            put(std::string_view(&c, 1));
        }
    }
    // Text kept as it is (preformatted), line ends made LF.
    void verbatim(std::string_view utf8)
    {
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            // The CR of a CRLF pair is dropped and its LF makes the break; a CR on its own makes
            // one too.
            if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
                continue;
            if (utf8[i] == '\n' || utf8[i] == '\r') {
                hardBreak();
                continue;
            }
            flushBreaks();
            m_space = false;
            m_out += utf8[i];
        }
    }
    // Text after the space the markup had before it, if any (a no-break space, a link's address).
    void put(std::string_view utf8)
    {
        // Must come before the space test: it can start a new line, and there the pending space is
        // dropped.
        flushBreaks();
        if (m_space && !atLineStart())
            m_out += ' ';
        m_space = false;
        m_out += utf8;
    }
    // Text exactly where it is put, with no space before it (a list's mark, a cell's tab).
    void fixed(std::string_view utf8)
    {
        flushBreaks();
        m_space = false;
        m_out += utf8;
    }
    // At least `lines` line ends before the next text (2: an empty line between).
    void breakBefore(int lines) { m_breaks = std::max(m_breaks, lines); }
    void hardBreak()
    {
        // Pending breaks are written first and this line end is added to them, so two <br> in a
        // row leave an empty line, whereas repeated breakBefore calls do not add up.
        flushBreaks();
        m_out += '\n';
        m_space = false;
    }
    std::size_t size() const { return m_out.size(); }
    // The view points into m_out and is valid only until the next write.
    std::string_view since(std::size_t at) const { return std::string_view(m_out).substr(at); }

    // Moves the text out, so the writer must not be used afterwards. The result is empty if
    // nothing but line ends was written; otherwise it ends in exactly one LF.
    std::string finish()
    {
        std::string out = std::move(m_out);
        const std::size_t first = out.find_first_not_of('\n');
        if (first == std::string::npos)
            return {};
        out.erase(0, first);
        // If the text is nothing but spaces, the search gives npos, and npos + 1 wraps to 0, which
        // erases it all.
        out.erase(out.find_last_not_of(" \n") + 1);
        // However many empty blocks follow each other, one empty line stands between texts.
        // The message's text is wiped wherever it was copied on the way.
        std::string squeezed;
        // The result can hold no more than the text and its final LF, so filling it does not
        // reallocate.
        squeezed.reserve(out.size() + 1);
        int newlines = 0;
        for (const char c : out) {
            // The count restarts at each other character. Four LFs between two texts become two,
            // that is, one empty line.
            newlines = c == '\n' ? newlines + 1 : 0;
            if (newlines <= 2)
                squeezed += c;
        }
        squeezed += '\n';
        secureWipe(out.data(), out.size());
        return squeezed;
    }

private:
    bool atLineStart() const { return m_out.empty() || m_out.back() == '\n'; }
    void flushBreaks()
    {
        if (m_breaks == 0)
            return;
        // Nothing is added before the first text. Otherwise line ends already present count
        // towards the request: after a <br>, a block wanting one adds none and a paragraph wanting
        // two adds one.
        if (!m_out.empty()) {
            int have = 0;
            for (auto it = m_out.rbegin(); it != m_out.rend() && *it == '\n'; ++it)
                ++have;
            for (; have < m_breaks; ++have)
                m_out += '\n';
        }
        m_breaks = 0;
        m_space = false;
    }

    std::string m_out;
    // White space was seen since the last text but has not been written yet.
    bool m_space = false;
    // Line ends owed before the next text; 0 when none are. Requests are merged by taking the
    // larger.
    int m_breaks = 0;
};

// The address a link's text is followed by; empty for a link within the page or a script.
std::string linkAddress(const Tag& tag)
{
    std::string href = tag.attribute("href");
    const std::size_t start = href.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return {};
    // The search above found a character to keep, so the trimmed address is not empty and front()
    // below is valid.
    href = href.substr(start, href.find_last_not_of(" \t\r\n") - start + 1);
    if (href.front() == '#' || lowered(href).starts_with("javascript:"))
        return {};
    return href;
}

bool sameAddress(std::string_view text, std::string_view address)
{
    const std::string a = lowered(text), b = lowered(address);
    return a == b || "mailto:" + a == b || "http://" + a == b || "https://" + a == b ||
           (b.ends_with('/') && (a + '/' == b || "http://" + a + '/' == b || "https://" + a + '/' == b));
}

} // namespace
} // namespace htmltext

std::string htmlToText(std::string_view html)
{
    using namespace htmltext;
    // The estimate is one and a half times the markup plus 64, so 200 bytes of HTML reserve 364.
    TextWriter out(html.size() + html.size() / 2 + 64);
    struct List
    {
        bool ordered;
        // The number the next item of an ordered list gets; unordered lists do not use it.
        int next;
    };
    std::vector<List> lists;
    // Above 0, text keeps its white space and line ends. It is a depth, so an inner </pre> does
    // not end the outer one.
    int preDepth = 0;
    bool inHead = false;
    int cellsInRow = 0;
    std::string link;
    std::size_t linkStart = 0;
    bool inLink = false;
    // Ends the current link and appends its address in angle brackets where that tells the reader
    // something: "here" linking to "a/b" becomes "here <a/b>". Calling it with no link open does
    // nothing, so a stray </a> is harmless.
    const auto closeLink = [&] {
        if (!inLink)
            return;
        inLink = false;
        std::string_view shown = out.since(linkStart);
        // linkStart is taken before pending breaks and spaces are written, so these can stand in
        // front of the link's own text and would spoil the comparison.
        while (!shown.empty() && (shown.front() == ' ' || shown.front() == '\n'))
            shown.remove_prefix(1);
        if (link.empty() || sameAddress(shown, link))
            return;
        // Leaves a space pending, which put then writes before the bracket. A link without text,
        // such as one around an image, gets its address alone.
        if (!shown.empty())
            out.text(" ");
        out.put("<" + link + ">");
    };

    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        // Tested before other "<!" markup because a comment may contain '>', where the next branch
        // would stop. An unclosed comment takes the rest of the input.
        if (c == '<' && html.substr(i).starts_with("<!--")) {
            const std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        if (c == '<' && i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) {
            const std::size_t end = html.find('>', i);
            i = end == std::string_view::npos ? html.size() : end + 1;
            continue;
        }
        // A '<' counts as a tag only before a letter, or before '/' and a letter. In "a < b" it is
        // ordinary text.
        const bool tagStart =
            c == '<' && i + 1 < html.size() &&
            (std::isalpha(static_cast<unsigned char>(html[i + 1])) ||
             (html[i + 1] == '/' && i + 2 < html.size() && std::isalpha(static_cast<unsigned char>(html[i + 2]))));
        if (!tagStart) {
            // When the text begins with a '<' that starts no tag, the search begins one further
            // on; otherwise it would find that same character and the loop would not advance.
            std::size_t end = html.find_first_of("<&", i + (c == '<' ? 1 : 0));
            if (end == std::string_view::npos)
                end = html.size();
            if (c == '&') {
                // The decoded character goes straight to the writer and is not scanned again, so
                // "&lt;b&gt;" shows as "<b>" and does not become a tag.
                if (const auto ref = reference(html, i, false)) {
                    i = ref->second;
                    if (inHead)
                        continue;
                    // A no-break space stays, where spaces around it would be one.
                    if (ref->first == 0xA0)
                        preDepth > 0 ? out.fixed(" ") : out.put(" ");
                    else if (preDepth > 0)
                        out.verbatim(utf8Of(ref->first));
                    else
                        out.text(utf8Of(ref->first));
                    continue;
                }
                // The ampersand starts no reference and is kept as text. The end found above is
                // this very position, so the search is repeated from the next one.
                end = html.find_first_of("<&", i + 1);
                if (end == std::string_view::npos)
                    end = html.size();
            }
            if (!inHead)
                preDepth > 0 ? out.verbatim(html.substr(i, end - i)) : out.text(html.substr(i, end - i));
            i = end;
            continue;
        }

        Tag tag;
        i = readTag(html, i, tag);
        const std::string& name = tag.name;
        if (!tag.closing && (name == "script" || name == "style" || name == "title" || name == "textarea" ||
                             name == "template" || name == "noscript")) {
            // Their content is no text of the message: skipped up to the closing tag.
            const std::string close = "</" + name;
            // Each '<' is compared with the closing tag in lower case, so "a<b" inside a script is
            // passed over and "</SCRIPT>" ends it. Without a closing tag the rest of the input is
            // skipped. This comes before the head handling, so markup inside a script or style
            // cannot change that state.
            std::size_t at = i;
            for (;;) {
                at = html.find('<', at);
                if (at == std::string_view::npos || lowered(html.substr(at, close.size())) == close)
                    break;
                ++at;
            }
            if (at == std::string_view::npos) {
                i = html.size();
            } else {
                const std::size_t end = html.find('>', at);
                i = end == std::string_view::npos ? html.size() : end + 1;
            }
            continue;
        }
        if (name == "head") {
            inHead = !tag.closing;
            continue;
        }
        if (name == "body") {
            // Ends the head even where </head> was left out; without this the whole message would
            // be dropped.
            inHead = false;
            continue;
        }
        // Tags in the head neither write text nor ask for line breaks.
        if (inHead)
            continue;

        if (name == "br") {
            if (!tag.closing)
                out.hardBreak();
        } else if (name == "a") {
            // An opening <a> also ends a link still open, so the earlier address stands beside its
            // own text.
            closeLink();
            if (!tag.closing) {
                // Empty for an anchor without href, and closeLink then adds nothing.
                link = linkAddress(tag);
                linkStart = out.size();
                inLink = true;
            }
        } else if (name == "pre") {
            // Kept at 0 or above, so an extra </pre> does not cancel the next <pre>.
            preDepth = tag.closing ? std::max(0, preDepth - 1) : preDepth + 1;
            out.breakBefore(2);
        } else if (isParagraph(name)) {
            out.breakBefore(2);
        } else if (name == "ul" || name == "ol") {
            if (tag.closing) {
                if (!lists.empty())
                    lists.pop_back();
            } else {
                const std::string start = tag.attribute("start");
                lists.push_back({name == "ol", start.empty() ? 1 : std::atoi(start.c_str())});
            }
            // Evaluated after the list was pushed or popped: closing the outermost list asks for
            // an empty line, while opening a list or closing a nested one asks only for a new
            // line.
            out.breakBefore(lists.empty() ? 2 : 1);
        } else if (name == "li") {
            out.breakBefore(1);
            if (!tag.closing) {
                // An item outside a list is treated as one at the first level. Each further level
                // indents by four spaces, so the first item of an <ol start="3"> inside another
                // list is marked with four spaces and "3. ".
                const std::size_t depth = lists.empty() ? 1 : lists.size();
                std::string mark((depth - 1) * 4, ' ');
                if (!lists.empty() && lists.back().ordered)
                    mark += std::to_string(lists.back().next++) + ". ";
                else
                    mark += "* ";
                out.fixed(mark);
            }
        } else if (name == "tr") {
            cellsInRow = 0;
            out.breakBefore(1);
        } else if (name == "td" || name == "th") {
            // The tab goes before the second and later cells, so three cells are joined by two
            // tabs. Closing tags do not reach the counter.
            if (!tag.closing && cellsInRow++ > 0)
                out.fixed("\t");
        } else if (name == "blockquote") {
            out.breakBefore(2);
        } else if (isBlock(name)) {
            out.breakBefore(1);
        }
    }
    // A link still open at the end of the input gets its address too.
    closeLink();
    return out.finish();
}

} // namespace zxp::mail
