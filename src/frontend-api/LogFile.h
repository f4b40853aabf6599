#pragma once
// The log-file append shared by ZxpFEApi_Log and the start-up log, and the wide printf formatting it
// uses.
#include <cstdarg>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::feapi {

// Longest formatted text in characters; the rest is cut.
inline constexpr std::size_t kMaxLogText = 1023;

// Formats as the wide printf functions of the system's C library do: %s and %ls take UTF-16 text,
// %S and %hs UTF-8 text, %c and %lc a UTF-16 unit, %hc and %C a byte; the integer and floating
// forms with flags, width, precision (also *) and the lengths h hh l ll I32 I64 z j t.
std::u16string vformatWide(const char16_t* format, va_list args);
std::u16string formatWide(const char16_t* format, ...);

// Cuts text to at most `limit` UTF-16 units without splitting a surrogate pair.
std::u16string_view cutText(std::u16string_view text, std::size_t limit);

// Appends `text` (cut to kMaxLogText) to the file, each line feed written as CR LF, in one write so
// that concurrent writers never mix their lines. False only when the text cannot be converted to
// the narrow form (nothing is written then); a file that cannot be opened loses the line silently,
// and so does a link, anything but a plain file, or a file another account owns. A new file is 0600.
bool appendLogText(const std::filesystem::path& file, std::u16string_view text);

} // namespace zxp::feapi
