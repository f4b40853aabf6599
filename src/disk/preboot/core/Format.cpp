/*
 * Turns a printf-style format and its arguments into terminated bytes in a caller's buffer.
 * FormatV walks the format once and sends each byte through a Sink, which drops what no longer
 * fits, while putNumber lays out the integers. Format and TraceF wrap it with their own va_list;
 * TraceF formats into a stack line, traces that through the firmware and then adds it to the trace
 * sink, if there is one.
 */
#include "disk/preboot/core/Format.h"

#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "disk/preboot/core/TraceLog.h"

namespace zxp::boot {

namespace {

struct Sink
{
    char* out;
    std::size_t capacity;
    std::size_t length = 0;
    void put(char c)
    {
        // One byte stays reserved for the terminator: with a capacity of 4, length stops at 3 and
        // out[3] is still free.
        if (length + 1 < capacity)
            out[length++] = c;
    }
};

void putNumber(Sink& sink, std::uint64_t value, bool negative, unsigned base, bool upper, int width, bool zeroPad)
{
    // Enough for 64 bits in the bases used here, at most 20 digits in decimal and 16 in hex; base
    // 2 would overrun it.
    char digits[24];
    int n = 0;
    do {
        const unsigned d = static_cast<unsigned>(value % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
        value /= base;
    } while (value != 0);
    const int total = n + (negative ? 1 : 0);
    // The sign goes before padding zeros but after padding blanks: -5 in width 4 gives "-005" or "
    // -5".
    if (negative && zeroPad)
        sink.put('-');
    for (int i = total; i < width; ++i)
        sink.put(zeroPad ? '0' : ' ');
    if (negative && !zeroPad)
        sink.put('-');
    while (n > 0)
        sink.put(digits[--n]);
}

} // namespace

std::size_t FormatV(char* out, std::size_t capacity, const char* format, va_list args)
{
    if (out == nullptr || capacity == 0)
        return 0;
    Sink sink{out, capacity};
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            sink.put(*p);
            continue;
        }
        ++p;
        bool left = false;
        if (*p == '-') {
            left = true;
            ++p;
        }
        bool zeroPad = false;
        if (*p == '0') {
            zeroPad = true;
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            const std::int64_t v = longs != 0 ? va_arg(args, long long) : va_arg(args, int);
            // Negating as unsigned keeps the lowest 64-bit value defined: its magnitude, 2^63,
            // does not fit a signed one.
            const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            putNumber(sink, magnitude, v < 0, 10, false, width, zeroPad);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            const std::uint64_t v = longs != 0 ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
            putNumber(sink, v, false, *p == 'u' ? 10 : 16, *p == 'X', width, zeroPad);
            break;
        }
        case 'c':
            sink.put(static_cast<char>(va_arg(args, int)));
            break;
        case 's':
        case 'a': {
            const char* s = va_arg(args, const char*);
            if (s == nullptr)
                s = "(null)";
            int n = 0;
            while (s[n] != '\0')
                ++n;
            for (int i = n; i < width && !left; ++i)
                sink.put(' ');
            for (int i = 0; i < n; ++i)
                sink.put(s[i]);
            for (int i = n; i < width && left; ++i)
                sink.put(' ');
            break;
        }
        case '%':
            sink.put('%');
            break;
        case '\0':
            // The loop's own increment then lands on the terminator again instead of stepping past
            // it.
            --p; // a lone % at the end
            break;
        default:
            // An unknown conversion is echoed and takes no argument, so a later conversion reads
            // the argument that was passed for it.
            sink.put('%');
            sink.put(*p);
            break;
        }
    }
    out[sink.length] = '\0';
    // Counts the bytes stored, not the length the uncut text would have had.
    return sink.length;
}

std::size_t Format(char* out, std::size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::size_t n = FormatV(out, capacity, format, args);
    va_end(args);
    return n;
}

void TraceF(Firmware& firmware, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    FormatV(line, sizeof line, format, args);
    va_end(args);
    firmware.Trace(line);
    // The sink writes through the firmware, which may trace in turn: not into the sink again.
    if (TraceLog* sink = firmware.TraceSink(); sink != nullptr) {
        firmware.SetTraceSink(nullptr);
        sink->Add(firmware, line);
        firmware.SetTraceSink(sink);
    }
}

} // namespace zxp::boot
