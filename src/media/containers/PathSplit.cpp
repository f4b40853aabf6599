/*
 * Cuts a container path into its parts by its characters alone, without asking the file system.
 * Two leading separators mark a share, whose server and share are moved from the directory into
 * the drive; other paths may start with a drive letter. Both ways end in the same length check.
 */
#include "media/containers/PathSplit.h"

namespace zxp::vdman {

namespace {

bool isSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

SplitPath basicSplit(std::u16string_view path, bool withDrive)
{
    SplitPath parts;
    if (withDrive && path.size() >= 2 && path[1] == u':') {
        parts.drive = path.substr(0, 2);
        path.remove_prefix(2);
    }
    std::size_t cut = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (isSeparator(path[i]))
            cut = i + 1;
    parts.directory = path.substr(0, cut);
    const std::u16string_view leaf = path.substr(cut);
    // The last dot decides: a.b.vd gives the name a.b and the extension .vd.
    const std::size_t dot = leaf.rfind(u'.');
    parts.fileName = leaf.substr(0, dot == std::u16string_view::npos ? leaf.size() : dot);
    if (dot != std::u16string_view::npos)
        parts.extension = leaf.substr(dot);
    return parts;
}

} // namespace

std::optional<SplitPath> splitPath(std::u16string_view path)
{
    SplitPath parts;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        parts = basicSplit(path, false);
        std::u16string_view dir = parts.directory;
        while (!dir.empty() && isSeparator(dir.front()))
            dir.remove_prefix(1);
        std::size_t first = 0;
        while (first < dir.size() && !isSeparator(dir[first]))
            ++first;
        // For //srv/share/x.vd the stripped directory is srv/share/, so first is 3 and second is
        // 9, giving the drive \\srv\share and the directory /. For //srv/share it is only srv/,
        // second reaches the end and the path is refused.
        std::size_t second = first + 1;
        while (second < dir.size() && !isSeparator(dir[second]))
            ++second;
        if (first == 0 || second >= dir.size() || second == first + 1)
            return std::nullopt; // no server or no share
        parts.drive = u"\\\\" + std::u16string(dir.substr(0, first)) + u"\\" +
                      std::u16string(dir.substr(first + 1, second - first - 1));
        parts.directory = dir.substr(second);
    } else {
        parts = basicSplit(path, true);
    }
    if (parts.drive.size() > kDriveRoom || parts.directory.size() > kPartRoom || parts.fileName.size() > kPartRoom ||
        parts.extension.size() > kPartRoom)
        return std::nullopt;
    return parts;
}

} // namespace zxp::vdman
