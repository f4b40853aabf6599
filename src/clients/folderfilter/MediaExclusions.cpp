/*
 * Reads the device exclusion list from the registry and tests hardware identifiers against it. The
 * list is fetched as one string, then split and compared afresh for each identifier, with nothing
 * cached here. When there is no list, nothing counts as excluded.
 */
#include "clients/folderfilter/MediaExclusions.h"

#include <algorithm>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/WinError.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::folderfilter {

namespace {

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view trimmed(std::u16string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::u16string> readRemovableMediaExclusions()
{
    platform::RegistryKey key;
    if (key.open(win::HKEY_LOCAL_MACHINE, kServiceKey) != win::ERROR_SUCCESS)
        return std::nullopt;
    return key.readString(kExclusionsValue);
}

bool matchesExclusionList(std::u16string_view list, std::u16string_view hardwareId)
{
    while (true) {
        const std::size_t end = list.find(u';');
        // With no ";" left, end is npos and substr takes the whole rest, so the last item needs no
        // separator after it. "A; b ;" gives "A", "b" and an empty item, which is skipped.
        const std::u16string_view item = trimmed(list.substr(0, end));
        if (!item.empty() && platform::equalsNoCase(item, hardwareId))
            return true;
        if (end == std::u16string_view::npos)
            return false;
        list.remove_prefix(end + 1);
    }
}

bool anyExcluded(const std::optional<std::u16string>& list, const std::vector<std::u16string>& hardwareIds)
{
    return list && std::any_of(hardwareIds.begin(), hardwareIds.end(),
                               [&](const std::u16string& id) { return matchesExclusionList(*list, id); });
}

} // namespace zxp::folderfilter
