#pragma once
// The detector's per-user settings, the administrator's list of excluded devices, the remembered
// answers per drive, and the small helpers its other parts share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/folderfilter/MediaExclusions.h"
#include "platform/registry/Registry.h"

namespace zxp::rdd {

inline constexpr char16_t kSettingsKey[] = u"Software\\Zentrox\\Client\\ZXPRDD";
inline constexpr char16_t kAskSettingsKey[] = u"Software\\Zentrox\\Client\\ZXPRDD\\AskSettings";

inline constexpr char16_t kSaveDiagLog[] = u"SaveDiagLog";
inline constexpr char16_t kBypassTSCheck[] = u"BypassTSCheck";
inline constexpr char16_t kHideIsExit[] = u"HideIsExit";

// A missing value or any failure gives the default.
std::uint32_t ReadSetting(std::u16string_view name, std::uint32_t defaultValue = 0);
win::LSTATUS WriteSetting(std::u16string_view name, std::uint32_t value);

// The exclusion list is the folder filter's (`RemovableMediaExclusions` of its service key).
inline std::optional<std::u16string> ReadExclusionList()
{
    return folderfilter::readRemovableMediaExclusions();
}
using folderfilter::kExclusionsValue;
using folderfilter::matchesExclusionList;

// The key of remembered answers of one drive, made from texts the medium itself reports (label,
// vendor, product): a path separator, a control character or a blank becomes "_", so a medium can
// never name another key; cut to 255 characters (the longest key name), always keeping the serial that tells two media
// with the same long texts apart.
std::u16string AskDriveName(std::u16string_view label, std::u16string_view vendor, std::u16string_view product,
                            std::uint32_t serial);
// A missing value or a failure reads as 1 (ask).
std::uint32_t GetAskSetting(std::u16string_view valueName, std::u16string_view driveName);
win::LSTATUS SetAskSetting(std::u16string_view valueName, std::uint32_t value, std::u16string_view driveName);
// Forgets every remembered answer; a missing key is no failure.
bool ResetAskSettings();
// Deletes the key with all its sub-keys; a missing key counts as deleted (and says so in the
// diagnostic log).
bool DeleteKeyTree(win::HKEY root, std::u16string_view path);

// HKLM `Software\Zentrox\Client\Client` `strInstallDir` with a trailing backslash; empty when
// missing.
std::u16string GetInstallFolder();

// False when the check cannot be made; else `granted` says whether this user may write there.
bool HasWriteAccess(const std::filesystem::path& path, bool& granted);

std::uint64_t RoundUp(std::uint64_t unit, std::uint64_t value);
// Index of the lowest set bit of the 26-bit drive mask, 26 when none; cleared when `take`.
unsigned LowestLetter(std::uint32_t& mask, bool take);

} // namespace zxp::rdd
