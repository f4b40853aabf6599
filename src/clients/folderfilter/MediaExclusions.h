#pragma once
// The administrator's list of removable devices the removable-media policy leaves alone: the
// filter's service key, value "RemovableMediaExclusions", items separated by ";". The filter
// applies it to volumes, the drive detector to the drives it lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::folderfilter {

inline constexpr char16_t kExclusionsValue[] = u"RemovableMediaExclusions";

// Nothing when the value is missing.
std::optional<std::u16string> readRemovableMediaExclusions();
// Items match a hardware identifier whole, without regard to letter case or blanks around them.
bool matchesExclusionList(std::u16string_view list, std::u16string_view hardwareId);
bool anyExcluded(const std::optional<std::u16string>& list, const std::vector<std::u16string>& hardwareIds);

} // namespace zxp::folderfilter
