#pragma once
// printf-style formatting of UTF-16 text, as the system's wide printf functions do it; the logs and
// the tools' messages format through it.
#include <cstdarg>
#include <string>

namespace zxp::platform {

// %s and %ls take UTF-16 text, %S and %hs UTF-8 text, %c and %lc a UTF-16 unit, %hc and %C a byte;
// the integer and floating forms with flags, width, precision (also *) and the lengths h hh l ll
// I32 I64 z j t.
std::u16string vformatWide(const char16_t* format, va_list args);
std::u16string formatWide(const char16_t* format, ...);

} // namespace zxp::platform
