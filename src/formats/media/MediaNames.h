#pragma once
// Names in a medium's encrypted tree: every file and folder N is stored as N + ".zxpext".
#include <optional>
#include <string>
#include <string_view>

namespace zxp::media {

inline constexpr std::string_view kStoreFolder = "zxpenc";
inline constexpr std::string_view kEntrySuffix = ".zxpext";

std::string StoredEntryName(std::string_view name);
// The listed name of a stored entry: the suffix dropped, compared without regard to case; nothing for
// entries without it, and for a name that is the bare suffix.
std::optional<std::string> ListedEntryName(std::string_view stored);

} // namespace zxp::media
