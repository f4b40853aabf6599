/*
 * Formats UTF-16 text by walking the format once, copying plain characters and parsing each
 * directive into flags, width, precision, length and conversion. Numbers go to snprintf through a
 * rebuilt narrow directive, and its ASCII output is widened. Strings and characters are padded
 * here, because the C library does not format UTF-16. Arguments are taken from the list in strict
 * order, so the type read for each directive must match what the caller passed, or those after it
 * go wrong too.
 */
#include "platform/text/WideFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/text/Text.h"

namespace zxp::platform {

namespace {

std::u16string widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end()); // printf output of numbers is ASCII
}

// Width and precision applied to a piece of text as %s does it.
std::u16string padText(std::u16string_view text, bool leftAlign, int width, int precision)
{
    // The precision cuts first and the width pads what is left: "abc" with width 6 and precision 2
    // becomes "ab" with four spaces. A negative width or precision means none was given.
    if (precision >= 0 && static_cast<std::size_t>(precision) < text.size())
        text = text.substr(0, static_cast<std::size_t>(precision));
    std::u16string out;
    const std::size_t pad =
        width > 0 && static_cast<std::size_t>(width) > text.size() ? static_cast<std::size_t>(width) - text.size() : 0;
    if (!leftAlign)
        out.append(pad, u' ');
    out.append(text);
    if (leftAlign)
        out.append(pad, u' ');
    return out;
}

} // namespace

std::u16string vformatWide(const char16_t* format, va_list args)
{
    std::u16string out;
    if (format == nullptr)
        return out;
    va_list ap;
    // Works on a copy, so the caller's list is not advanced; the copy is ended before the return.
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p != u'\0') {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // Remembers the '%' so that an unknown or cut-off directive can be copied out unchanged.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        std::string flags;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'0' || *p == u'#')
            flags.push_back(static_cast<char>(*p++));
        int width = -1;
        if (*p == u'*') {
            // A '*' takes its int before the precision and the value, in the order the caller
            // passed them.
            width = va_arg(ap, int);
            if (width < 0) {
                // A negative width from an argument means left alignment: -8 acts as the flag '-'
                // with width 8.
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                // The first digit replaces the -1 that marks a missing width, so "12" goes from -1
                // to 1 to 12. Clamping after each digit keeps the product small, and a long run of
                // digits cannot overflow the int.
                width = (width < 0 ? 0 : width) * 10 + (*p++ - u'0');
                if (width > 4096)
                    width = 4096;
            }
        }
        int precision = -1;
        if (*p == u'.') {
            ++p;
            // A dot without digits is a precision of zero, which for a string means no text at
            // all.
            precision = 0;
            if (*p == u'*') {
                // A negative value stays negative and is later treated as if no precision had been
                // written.
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    precision = precision * 10 + (*p++ - u'0');
                    if (precision > 4096)
                        precision = 4096;
                }
            }
        }
        enum class Len
        {
            None,
            Short,
            Char,
            Long,
            LongLong,
            Size,
            Max,
            Ptrdiff,
            LongDouble
        } len = Len::None;
        // The tests stop at the first mismatch, so they do not read past the terminating NUL.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            len = Len::LongLong;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            // I32 leaves the length at None, because a plain int already has 32 bits here.
            p += 3;
        } else if (*p == u'h') {
            ++p;
            len = Len::Short;
            if (*p == u'h') {
                len = Len::Char;
                ++p;
            }
        } else if (*p == u'l') {
            ++p;
            len = Len::Long;
            if (*p == u'l') {
                len = Len::LongLong;
                ++p;
            }
        } else if (*p == u'z') {
            len = Len::Size;
            ++p;
        } else if (*p == u'j') {
            len = Len::Max;
            ++p;
        } else if (*p == u't') {
            len = Len::Ptrdiff;
            ++p;
        } else if (*p == u'L') {
            len = Len::LongDouble;
            ++p;
        }
        const char16_t conv = *p;
        // The format ended inside a directive. What was read is copied as it stands, and p must
        // not step over the NUL.
        if (conv == u'\0') {
            out.append(start, p);
            break;
        }
        ++p;
        const bool leftAlign = flags.find('-') != std::string::npos;
        // Rebuilds the directive with the '*' values filled in: "%-*I64d" with width 8 gives "%-8"
        // here, and printNumber adds "ll" and 'd'.
        std::string spec = "%" + flags;
        if (width >= 0)
            spec += std::to_string(width);
        if (precision >= 0)
            spec += "." + std::to_string(precision);
        char buffer[512];
        // The directive was rebuilt from parts checked above, so the C library formats it safely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        auto printNumber = [&](const char* lengthPart, char c, auto value) {
            const std::string f = spec + lengthPart + c;
            // snprintf returns the length the full output would need, not what it stored, so the
            // count is limited to the 511 characters that the buffer can hold.
            const int n = std::snprintf(buffer, sizeof buffer, f.c_str(), value);
            if (n > 0)
                out +=
                    widen(std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)));
        };
#pragma GCC diagnostic pop
        switch (conv) {
        case u'd':
        case u'i':
            switch (len) {
            case Len::LongLong:
            case Len::Max:
                printNumber("ll", 'd', static_cast<long long>(va_arg(ap, long long)));
                break;
            case Len::Long:
            case Len::Size:
            case Len::Ptrdiff:
                printNumber("l", 'd', static_cast<long>(va_arg(ap, long)));
                break;
            case Len::Short:
                // Variadic calls promote short and char to int, so an int is read and then
                // narrowed: 65537 with %hd prints 1.
                printNumber("", 'd', static_cast<int>(static_cast<short>(va_arg(ap, int))));
                break;
            case Len::Char:
                printNumber("", 'd', static_cast<int>(static_cast<signed char>(va_arg(ap, int))));
                break;
            default:
                printNumber("", 'd', va_arg(ap, int));
            }
            break;
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            // The conversion letter goes through unchanged, as it means the same to the C library.
            const char c = static_cast<char>(conv);
            switch (len) {
            case Len::LongLong:
            case Len::Max:
                printNumber("ll", c, static_cast<unsigned long long>(va_arg(ap, unsigned long long)));
                break;
            case Len::Long:
            case Len::Size:
            case Len::Ptrdiff:
                printNumber("l", c, static_cast<unsigned long>(va_arg(ap, unsigned long)));
                break;
            case Len::Short:
                printNumber("", c, static_cast<unsigned>(static_cast<unsigned short>(va_arg(ap, unsigned))));
                break;
            case Len::Char:
                // 0x1FF with %hhx is narrowed to 0xFF and prints "ff".
                printNumber("", c, static_cast<unsigned>(static_cast<unsigned char>(va_arg(ap, unsigned))));
                break;
            default:
                printNumber("", c, va_arg(ap, unsigned));
            }
            break;
        }
        case u'p':
            printNumber("", 'p', va_arg(ap, void*));
            break;
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            if (len == Len::LongDouble)
                printNumber("L", static_cast<char>(conv), va_arg(ap, long double));
            else
                printNumber("", static_cast<char>(conv), va_arg(ap, double));
            break;
        case u'c':
        case u'C': {
            const int v = va_arg(ap, int);
            const bool narrow = conv == u'C' || len == Len::Short;
            const char16_t ch =
                narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
            // The precision is passed as -1 because it has no effect on a single character.
            out += padText(std::u16string_view(&ch, 1), leftAlign, width, -1);
            break;
        }
        case u's':
        case u'S': {
            // The letter gives the default form and the length overrides it: %S is narrow unless
            // written %lS, and %s is wide unless written %hs.
            const bool narrow = (conv == u'S' && len != Len::Long) || (conv == u's' && len == Len::Short);
            std::u16string text;
            if (narrow) {
                const char* s = va_arg(ap, const char*);
                // The text is converted before it is padded, so width and precision count UTF-16
                // units and not UTF-8 bytes. A null pointer prints as "(null)" and is padded and
                // cut like other text.
                text = s != nullptr ? platform::toUtf16Lossy(s) : u"(null)";
            } else {
                const char16_t* s = va_arg(ap, const char16_t*);
                text = s != nullptr ? std::u16string(s) : u"(null)";
            }
            out += padText(text, leftAlign, width, precision);
            break;
        }
        default:
            // Not a directive this formatter knows: copied as it stands, consuming nothing.
            out.append(start, p);
            break;
        }
    }
    va_end(ap);
    return out;
}

std::u16string formatWide(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // The list is started and ended here, while the formatter works on its own copy.
    std::u16string s = vformatWide(format, args);
    va_end(args);
    return s;
}

} // namespace zxp::platform
