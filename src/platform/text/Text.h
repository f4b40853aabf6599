#pragma once
// UTF-16 ↔ UTF-8. The system's text is UTF-16 (`char16_t`); the narrow "ANSI" forms of its
// exports are UTF-8. Conversions refuse malformed input instead of guessing, because a password or
// a path that silently changes on the way is worse than an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::platform {

// nullopt when the input holds an unpaired surrogate.
std::optional<std::string> toUtf8(std::u16string_view text);
// nullopt when the input is not well-formed UTF-8 (overlong forms, surrogates, > U+10FFFF, cut sequences).
std::optional<std::u16string> toUtf16(std::string_view text);

// For display and logs only: malformed parts become U+FFFD.
std::string toUtf8Lossy(std::u16string_view text);
std::u16string toUtf16Lossy(std::string_view text);

// Length of a NUL-terminated UTF-16 string, reading at most `cap` characters (cap included in the scan).
std::size_t boundedLength(const char16_t* text, std::size_t cap);
std::size_t boundedLength(const char* text, std::size_t cap);

// Copies text into a caller's buffer of `cap` characters and NUL-terminates it. Returns false and
// writes an empty string when it does not fit (a truncated path or name is never handed out).
bool copyToBuffer(std::u16string_view text, char16_t* buf, std::size_t cap);
bool copyToBuffer(std::string_view text, char* buf, std::size_t cap);

// UTF-8 text cut to at most `maxBytes` bytes without splitting a character: a character the limit
// would split is left out whole.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Case-insensitive comparison for ASCII letters, as the system compares extensions and names.
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
bool equalsNoCase(std::string_view a, std::string_view b);

// A-Z lowered, every other character kept: the same answer in every locale, as the C run-time's
// lower-casing gives in the "C" locale the system's programs start in.
std::u16string toLowerAscii(std::u16string_view text);
std::string toLowerAscii(std::string_view text);

// Unicode simple upper-casing (each code point to one code point, as the character database's
// simple mapping gives it), the same in every locale: archive member names match without regard to
// case in any script. Malformed UTF-8 bytes are kept as they are.
std::string toUpperSimple(std::string_view utf8);
// The code points of UTF-8 text; malformed parts become U+FFFD.
std::u32string toUtf32Lossy(std::string_view utf8);

} // namespace zxp::platform
