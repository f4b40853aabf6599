#include "file-api/FolderMarker.h"
#include "platform/file/AtomicFile.h"
#include "platform/sys/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::maf {

namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

bool readAll(int fd, std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void FolderMarkerRecord::setHidden(bool hide)
{
    setU32(markeroff::flags, hide ? (flags() | kMarkerHideFolder) : (flags() & ~kMarkerHideFolder));
}

void FolderMarkerRecord::setU32(std::size_t offset, std::uint32_t value)
{
    storeLe32(m_bytes.data() + offset, value);
}

std::string FolderMarkerRecord::name(std::size_t offset) const
{
    const auto* begin = m_bytes.data() + offset;
    const auto* end = std::find(begin, begin + markeroff::nameLength, std::uint8_t{0});
    return std::string(begin, end);
}

MarkerRead readFolderMarker(const fs::path& folder, FolderMarkerRecord& record)
{
    const fs::path marker = folder / kFolderMarkerName;
    struct stat st
    {};
    if (::lstat(marker.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? MarkerRead::Absent : MarkerRead::Unreadable;
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened
    {};
    FolderMarkerRecord::Bytes bytes{};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !readAll(fd.get(), bytes.data(), bytes.size()) || FolderMarkerRecord(bytes).magicValid() == false) {
        record = FolderMarkerRecord();
        return MarkerRead::Unreadable;
    }
    record = FolderMarkerRecord(bytes);
    return MarkerRead::Present;
}

bool writeFolderMarker(const fs::path& folder, const FolderMarkerRecord& record)
{
    return !replaceFileAtomically(folder / kFolderMarkerName, record.bytes(), {}, 0644);
}

} // namespace zxp::maf
