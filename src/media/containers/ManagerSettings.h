#pragma once
// The manager's one kept setting, the folder last used to create or import a container (value
// LastPath under HKCU Software\Zentrox\Client\Zentrox+\Settings, always ending in a separator), and
// the test the creation wizard makes before it offers a sparse container.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::vdman {

inline constexpr char16_t kSettingsKey[] = u"Software\\Zentrox\\Client\\Zentrox+\\Settings";
inline constexpr char16_t kLastPathValue[] = u"LastPath";

// The stored folder; when there is none, the user's documents folder with a trailing '/'.
std::u16string loadLastPath();

// The folder part of a container path (drive and directory; for a share its server and share
// part too), nullopt when the path does not split (a part too long for its field).
std::optional<std::u16string> lastPathFolder(std::u16string_view path);

// Keeps the folder of `path` in `lastPath` and stores it; false (nothing changed) when the path
// does not split or the value cannot be written.
bool saveLastPath(std::u16string_view path, std::u16string& lastPath);

// Whether a file in this place may be sparse: the file system holding the path (or, for a file not
// made yet, its nearest existing folder) is one known to keep holes.
bool volumeSupportsSparseFiles(const std::filesystem::path& path);

} // namespace zxp::vdman
