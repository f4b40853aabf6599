// Entities, the query's wildcard comparison and the line-broken base64 of text items.
#include "enterprise/client/xml/XmlDocument.h"

#include <cctype>

#include "base/HexDigits.h"

namespace zxp::enterprise::xml {

namespace {

// The caller masks the unit to 16 bits, so three bytes are the most it can need. 0xE9 takes the
// middle branch and gives C3 A9.
void appendUtf8Unit(std::string& out, std::uint32_t unit)
{
    if (unit == 0)
        return;
    if (unit >= 0xD800 && unit <= 0xDFFF)
        unit = 0xFFFD; // one unit cannot stand for half a pair
    if (unit < 0x80) {
        out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
}

char upper(char c)
{
    // toupper is undefined for negative values, which bytes above 0x7F would be where char is
    // signed.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

} // namespace

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 10);
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '&':
            // "&#" is left alone so that a character reference passes through: "&#65;" is stored
            // as it stands and reads back as "A". Any other ampersand is escaped, even one that
            // begins an entity, so "&amp;" becomes "&amp;amp;".
            out += (i + 1 < text.size() && text[i + 1] == '#') ? "&" : "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(text[i]);
        }
    }
    return out;
}

// Works in a single pass and never looks at its own output again, so "&amp;lt;" gives "&lt;" and
// not "<".
std::string XmlUnescape(std::string_view text)
{
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        const std::string_view rest = text.substr(i);
        bool named = false;
        for (const auto& [entity, c] : kNamed) {
            if (rest.starts_with(entity)) {
                out.push_back(c);
                i += entity.size();
                named = true;
                break;
            }
        }
        if (named)
            continue;
        if (rest.size() >= 2 && rest[1] == '#') {
            std::size_t j = 2;
            const bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
            if (hex)
                ++j;
            const std::size_t firstDigit = j;
            // Taken modulo 65536 as it is read, so any number of digits is safe.
            std::uint32_t value = 0;
            while (j < rest.size()) {
                const int d = hex ? zxp::hexDigitValue(rest[j])
                                  : (std::isdigit(static_cast<unsigned char>(rest[j])) ? rest[j] - '0' : -1);
                if (d < 0)
                    break;
                value = (value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d)) & 0xFFFF;
                ++j;
            }
            // Without a digit, as in "&#x", control falls through and only the '&' is copied; the
            // characters after it are then read as plain text.
            if (j > firstDigit) {
                appendUtf8Unit(out, value);
                if (j < rest.size())
                    ++j; // the terminator, whatever it is
                i += j;
                continue;
            }
        }
        out.push_back('&'); // not an entity of ours: kept as it stands
        ++i;
    }
    return out;
}

// Returns 1 for a match of the whole text, 0 for a mismatch, and -1 when the text ends with
// pattern still left. Letters compare without case.
int WildcardMatch(std::string_view text, std::string_view pattern)
{
    std::size_t t = 0, p = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the latest star and where its run of text begins. At first the star covers
            // nothing.
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(text[t]))) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and the rest of the pattern
            // is tried again. For "abcbd" and "a*bd" the first "b" fails at "c", the star grows to
            // "bc", and "bd" then fits.
            p = starP + 1;
            t = ++starT;
        } else {
            return 0;
        }
    }
    // Stars met while text remains are all consumed, but once it has ended only a single last star
    // may be left over.
    const std::string_view left = pattern.substr(p);
    if (left.empty() || left == "*")
        return 1;
    return -1;
}

std::string Base64Lines(std::span<const std::uint8_t> bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // A line of 72 characters encodes 54 bytes and adds two for its break, hence one extra per 27
    // bytes.
    out.reserve(bytes.size() / 3 * 4 + bytes.size() / 27 + 8);
    std::size_t onLine = 0;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 0x3F]);
        onLine += 4;
        // The break follows each full line, even when the data ends there: 54 bytes give 72
        // characters and a line break.
        if (onLine >= 72) {
            out += "\r\n";
            onLine = 0;
        }
    }
    const std::size_t left = bytes.size() - i;
    if (left != 0) {
        // The absent bytes count as zero bits and '=' fills their places: the single byte 'a'
        // gives "YQ==".
        const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 0x3F]);
        out.push_back(kAlphabet[(v >> 12) & 0x3F]);
        out.push_back(left == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace zxp::enterprise::xml
