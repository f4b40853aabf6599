/*
 * Formats printf-style text from a list of typed arguments. formatText copies plain text and has
 * parseSpec turn each directive into a Spec; text and characters then go straight to pad, numbers
 * through formatInteger first. Arguments are used in order, and surplus ones are ignored. Nothing
 * here reports an error: a directive that cannot be carried out stays in the result as text.
 */
#include "ui/resources/Format.h"

#include <algorithm>
#include <optional>

namespace zxp::ui::res {
namespace {

// One parsed directive. A precision of -1 means none was given, which differs from 0; a width of 0
// adds no padding. wide64 chooses between the full value and its low 32 bits.
struct Spec
{
    bool left = false, plus = false, blank = false, zero = false, alt = false;
    int width = 0;
    int precision = -1;
    bool wide64 = false;
    char16_t conv = 0;
};

constexpr int kMaxWidth = 1024; // a width of 2 billion in a translated text must not allocate 2 GB

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Reads a decimal number; values beyond kMaxWidth make the directive invalid.
std::optional<int> readNumber(std::u16string_view f, std::size_t& i)
{
    // With no digits the result is 0 and i stays put, so "%d" has width 0 and "%.s" precision 0.
    // The limit is tested after each digit, so v cannot overflow: 1024 passes, 1025 fails.
    int v = 0;
    while (i < f.size() && isDigit(f[i])) {
        v = v * 10 + (f[i++] - u'0');
        if (v > kMaxWidth)
            return std::nullopt;
    }
    return v;
}

// Parses the directive that starts at f[i] == '%'; on success i is past the conversion.
std::optional<Spec> parseSpec(std::u16string_view f, std::size_t& i)
{
    Spec s;
    // Works on a copy, so that i is unchanged when the directive is rejected.
    std::size_t j = i + 1;
    // Flags may come in any order. A leading 0 is taken here and not as part of the width: "%08d"
    // gives zero and width 8.
    for (; j < f.size(); ++j) {
        char16_t c = f[j];
        if (c == u'-')
            s.left = true;
        else if (c == u'+')
            s.plus = true;
        else if (c == u' ')
            s.blank = true;
        else if (c == u'0')
            s.zero = true;
        else if (c == u'#')
            s.alt = true;
        else
            break;
    }
    auto width = readNumber(f, j);
    if (!width)
        return std::nullopt;
    s.width = *width;
    if (j < f.size() && f[j] == u'.') {
        ++j;
        auto prec = readNumber(f, j);
        if (!prec)
            return std::nullopt;
        s.precision = *prec;
    }
    auto starts = [&](std::u16string_view p) { return f.substr(j, p.size()) == p; };
    // The longer prefixes are tried first; if a single l were taken from "lld", the second l would
    // be read as the conversion and rejected.
    if (starts(u"I64") || starts(u"ll")) {
        s.wide64 = true;
        j += starts(u"I64") ? 3 : 2;
    } else if (starts(u"I32") || starts(u"hh")) {
        // These sizes leave wide64 false, as does a single l, which is 32 bits wide as on Windows.
        j += starts(u"I32") ? 3 : 2;
    } else if (j < f.size() && (f[j] == u'l' || f[j] == u'h' || f[j] == u'w' || f[j] == u'L')) {
        ++j;
    } else if (j < f.size() && (f[j] == u'z' || f[j] == u'j' || f[j] == u't')) {
        s.wide64 = true;
        ++j;
    }
    if (j >= f.size())
        return std::nullopt;
    s.conv = f[j];
    switch (s.conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
    case u'o':
    case u'c':
    case u's':
    case u'S':
        i = j + 1;
        return s;
    default:
        return std::nullopt;
    }
}

std::u16string digits(std::uint64_t v, unsigned base, bool upper)
{
    const char16_t* set = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string out;
    // The loop runs at least once, so 0 gives "0". Digits come out lowest first and are reversed
    // afterwards.
    do {
        out.push_back(set[v % base]);
        v /= base;
    } while (v != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

// Writes spaces, prefix, zeros, body and trailing spaces, in that order. For -42, "%6d" gives "
// -42", "%06d" gives "-00042" and "%-6d" gives "-42   ". A body longer than the width is not cut.
void pad(std::u16string& out, const Spec& s, std::u16string_view prefix, std::u16string_view body, bool numeric)
{
    std::size_t len = prefix.size() + body.size();
    // Compared before subtracting, as the unsigned difference would wrap for a long body.
    std::size_t fill = s.width > 0 && static_cast<std::size_t>(s.width) > len ? s.width - len : 0;
    // The 0 flag pads between sign and digits; it is ignored with '-' and, for integers, with a precision.
    bool zeroPad = s.zero && !s.left && numeric && s.precision < 0;
    if (!s.left && !zeroPad)
        out.append(fill, u' ');
    out.append(prefix);
    if (zeroPad)
        out.append(fill, u'0');
    out.append(body);
    if (s.left)
        out.append(fill, u' ');
}

void formatInteger(std::u16string& out, const Spec& s, std::uint64_t raw)
{
    bool isSigned = s.conv == u'd' || s.conv == u'i';
    std::u16string prefix;
    std::uint64_t magnitude;
    if (isSigned) {
        // Without a 64-bit size the low 32 bits count: 0xFFFFFFFF is -1 for d and 4294967295 for
        // u.
        std::int64_t v = s.wide64 ? static_cast<std::int64_t>(raw) : static_cast<std::int32_t>(raw);
        // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the
        // signed type.
        magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        if (v < 0)
            prefix = u"-";
        else if (s.plus)
            prefix = u"+";
        else if (s.blank)
            prefix = u" ";
    } else {
        magnitude = s.wide64 ? raw : static_cast<std::uint32_t>(raw);
    }
    unsigned base = (s.conv == u'x' || s.conv == u'X') ? 16 : s.conv == u'o' ? 8 : 10;
    std::u16string body = (s.precision == 0 && magnitude == 0) ? u"" : digits(magnitude, base, s.conv == u'X');
    // Precision is the least number of digits: "%.3d" of 7 gives "007".
    if (s.precision > 0 && body.size() < static_cast<std::size_t>(s.precision))
        body.insert(0, s.precision - body.size(), u'0');
    // A zero gets no base mark, which also keeps front() off an empty body. The 0x goes into the
    // prefix so that zero padding follows it: "%#08x" of 255 gives "0x0000ff".
    if (s.alt && magnitude != 0) {
        if (base == 16)
            prefix += s.conv == u'X' ? u"0X" : u"0x";
        else if (base == 8 && body.front() != u'0')
            body.insert(0, 1, u'0');
    }
    pad(out, s, prefix, body, true);
}

} // namespace

std::u16string formatText(std::u16string_view format, std::span<const FormatArg> args)
{
    std::u16string out;
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != u'%') {
            out.push_back(format[i++]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == u'%') {
            out.push_back(u'%');
            i += 2;
            continue;
        }
        std::size_t start = i;
        auto spec = parseSpec(format, i);
        if (!spec || next == args.end()) {
            // Not understood, or no argument left for it: the directive stays visible as text.
            std::size_t end = spec ? i : start + 1;
            out.append(format.substr(start, end - start));
            i = end;
            continue;
        }
        // The argument is used up even if its type does not fit below, so later directives keep
        // their own.
        const auto& value = (next++)->value();
        const Spec& s = *spec;
        if (s.conv == u's' || s.conv == u'S') {
            if (const auto* text = std::get_if<std::u16string_view>(&value)) {
                std::u16string_view body = *text;
                // For text, precision is a maximum in UTF-16 units: "%5.2s" of "abc" gives "
                // ab".
                if (s.precision >= 0 && body.size() > static_cast<std::size_t>(s.precision))
                    body = body.substr(0, s.precision);
                pad(out, s, {}, body, false);
            } else {
                // A number given for s is printed in full, signed or not by its own type.
                // Precision is dropped, since a length limit for text would otherwise become a
                // digit count.
                Spec asInt = s;
                asInt.conv = std::holds_alternative<std::int64_t>(value) ? u'd' : u'u';
                asInt.wide64 = true;
                asInt.precision = -1;
                auto raw = std::visit(
                    [](auto v) -> std::uint64_t {
                        if constexpr (std::is_same_v<decltype(v), std::u16string_view>)
                            return 0;
                        else
                            return static_cast<std::uint64_t>(v);
                    },
                    value);
                formatInteger(out, asInt, raw);
            }
            continue;
        }
        if (std::holds_alternative<std::u16string_view>(value)) {
            // A number was asked for and a text was given: show the directive, not a guess.
            out.append(format.substr(start, i - start));
            continue;
        }
        std::uint64_t raw = std::holds_alternative<std::int64_t>(value)
                                ? static_cast<std::uint64_t>(std::get<std::int64_t>(value))
                                : std::get<std::uint64_t>(value);
        if (s.conv == u'c') {
            char32_t cp = static_cast<std::uint32_t>(raw);
            std::u16string ch;
            // Zero, surrogate values and numbers beyond Unicode become the replacement character;
            // -1 arrives as 0xFFFFFFFF and is caught here.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                ch = u"\uFFFD";
            } else if (cp < 0x10000) {
                ch.push_back(static_cast<char16_t>(cp));
            } else {
                // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, which gives
                // 0xD83D and 0xDE00.
                cp -= 0x10000;
                ch.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
                ch.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            }
            pad(out, s, {}, ch, false);
            continue;
        }
        formatInteger(out, s, raw);
    }
    return out;
}

} // namespace zxp::ui::res
