/*
 * Appends the store's suffix to a name and cuts it off again, ignoring case only when cutting.
 */
#include "formats/media/MediaNames.h"

#include <strings.h>

namespace zxp::media {

std::string StoredEntryName(std::string_view name)
{
    return std::string(name) + std::string(kEntrySuffix);
}

std::optional<std::string> ListedEntryName(std::string_view stored)
{
    // Without this check the size subtraction below would wrap around for a name shorter than the
    // suffix.
    if (stored.size() <= kEntrySuffix.size())
        return std::nullopt;
    const std::string_view tail = stored.substr(stored.size() - kEntrySuffix.size());
    if (::strncasecmp(tail.data(), kEntrySuffix.data(), kEntrySuffix.size()) != 0)
        return std::nullopt;
    return std::string(stored.substr(0, stored.size() - kEntrySuffix.size()));
}

} // namespace zxp::media
