#pragma once
// The mount source of a drive view: "zxpdrive:<pid>:<fd>", where process `pid` (the view's holder)
// keeps the drive's root open as descriptor `fd`. The filter service reads it to reach the drive
// below the view (VolumeRoots), and trusts it only as far as what it opens is the drive's root.
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace zxp::folderfilter {

inline constexpr char kDriveViewSourcePrefix[] = "zxpdrive:";

inline std::string driveViewSource(int pid, int fd)
{
    return kDriveViewSourcePrefix + std::to_string(pid) + ":" + std::to_string(fd);
}

// Nothing for any other source.
inline std::optional<std::pair<int, int>> parseDriveViewSource(const std::string& source)
{
    if (source.rfind(kDriveViewSourcePrefix, 0) != 0)
        return std::nullopt;
    const char* end = source.data() + source.size();
    int pid = 0, fd = 0;
    auto r = std::from_chars(source.data() + sizeof kDriveViewSourcePrefix - 1, end, pid);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':' || pid <= 0)
        return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, fd);
    if (r.ec != std::errc() || r.ptr != end || fd < 0)
        return std::nullopt;
    return std::make_pair(pid, fd);
}

} // namespace zxp::folderfilter
