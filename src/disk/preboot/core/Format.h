#pragma once
// A small printf for trace lines and screen texts, because the firmware build has no C library.
// Conversions: %d %i %u %x %X %c %s (8-bit) %a (8-bit, as the firmware's Print calls it) %%, with
// the length prefixes l and ll, a field width and the 0 flag. Output is always terminated and cut at
// `capacity` - 1 bytes.
#include <cstdarg>
#include <cstddef>

namespace zxp::boot {

class Firmware;

std::size_t FormatV(char* out, std::size_t capacity, const char* format, va_list args);
std::size_t Format(char* out, std::size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Formats one trace line (at most 255 bytes) and hands it to the firmware's trace sink.
void TraceF(Firmware& firmware, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace zxp::boot
