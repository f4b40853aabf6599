#pragma once
// A container path in its parts: drive ("C:", or "\\server\share" for a UNC path), directory with
// its separators, file name and extension with its dot. Both '/' and '\' separate; a part longer
// than its field, or a UNC path without a share, is refused rather than cut.
#include <optional>
#include <string>
#include <string_view>

namespace zxp::vdman {

inline constexpr std::size_t kDriveRoom = 259;
inline constexpr std::size_t kPartRoom = 255;

struct SplitPath
{
    std::u16string drive;
    std::u16string directory;
    std::u16string fileName;
    std::u16string extension; // with its dot

    std::u16string folder() const { return drive + directory; }
    std::u16string extensionWithoutDot() const
    {
        return !extension.empty() && extension[0] == u'.' ? extension.substr(1) : extension;
    }
};

std::optional<SplitPath> splitPath(std::u16string_view path);

} // namespace zxp::vdman
