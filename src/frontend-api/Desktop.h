#pragma once
// Helpers behind the desktop exports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zxp::feapi {

// The character a hidden password edit shows.
inline constexpr char16_t kPasswordChar = u'\x25CF';

// Shreds a plain file with the secure-delete engine; on a file system the engine cannot overwrite on it
// is only unlinked. False when it could not be removed (a pass that failed leaves it in place).
bool secureDeleteFile(const std::filesystem::path& file);
// Removes a folder with everything in it, depth first, without following links: 0, or -1 at the
// first entry that cannot be removed.
int deleteTree(const std::filesystem::path& folder);

// The Outlook secure temporary folder a path lies in (compared without regard to case).
std::optional<std::u16string> secureOutlookFolderOf(std::u16string_view path);

// The header band of a wizard page: right of the control, 20/96 inch high.
struct WizardBand
{
    int left = 0;
    int width = 0;
    int height = 0;
};
WizardBand wizardBand(int clientWidth, int controlWidth, int dpiX, int dpiY);

// 1 "Blowfish", 2 "3DES", 3 "AES"; nullopt for any other id (shown as "???").
inline std::optional<std::u16string_view> algorithmName(std::uint32_t id)
{
    switch (id) {
    case 1:
        return u"Blowfish";
    case 2:
        return u"3DES";
    case 3:
        return u"AES";
    default:
        return std::nullopt;
    }
}

} // namespace zxp::feapi
