#pragma once
// The log-file append shared by ZxpFEApi_Log and the start-up log.
#include <cstdarg>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/WideFormat.h"

namespace zxp::feapi {

// Longest formatted text in characters; the rest is cut.
inline constexpr std::size_t kMaxLogText = 1023;

// The wide printf formatting of the platform text layer, under the names this library's callers use.
using platform::formatWide;
using platform::vformatWide;

// Cuts text to at most `limit` UTF-16 units without splitting a surrogate pair.
std::u16string_view cutText(std::u16string_view text, std::size_t limit);

// Appends `text` (cut to kMaxLogText) to the file, each line feed written as CR LF, in one write so
// that concurrent writers never mix their lines. False only when the text cannot be converted to
// the narrow form (nothing is written then); a file that cannot be opened loses the line silently,
// and so does a link, anything but a plain file, or a file another account owns. A new file is 0600.
bool appendLogText(const std::filesystem::path& file, std::u16string_view text);

} // namespace zxp::feapi
