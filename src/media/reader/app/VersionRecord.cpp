/*
 * Scans a file front to back in 1 MiB pieces for the marker and decodes the four numbers behind
 * it. The scan ends at the first match, at the limit, or when a read fails or reaches the end of
 * the file. The caller's version is written on a match alone and otherwise keeps its values.
 */
#include "media/reader/app/VersionRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::roam {

namespace {

constexpr char kMarker[12] = {'Z', 'X', 'P', 'V', 'E', 'R', 'S', 'I', 'O', 'N', 0, 0};

std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

bool ReadVersionRecord(const std::string& path, VersionNumbers& version, std::uint64_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Pieces overlap by a record less one byte, so a record across two reads is still found.
    constexpr std::size_t kPiece = 1 << 20;
    // Room for the carried tail, at most 19 bytes, with a full piece read in behind it.
    std::vector<unsigned char> buffer(kPiece + kVersionRecordSize);
    std::size_t kept = 0;
    bool found = false;
    std::uint64_t scanned = 0;
    while (scanned < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - scanned));
        const ssize_t got = ::read(fd, buffer.data() + kept, want);
        if (got <= 0)
            break;
        scanned += static_cast<std::uint64_t>(got);
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        for (std::size_t i = 0; i + kVersionRecordSize <= filled; ++i) {
            if (buffer[i] == 'Z' && std::memcmp(buffer.data() + i, kMarker, sizeof kMarker) == 0) {
                const unsigned char* numbers = buffer.data() + i + sizeof kMarker;
                version = {le16(numbers), le16(numbers + 2), le16(numbers + 4), le16(numbers + 6)};
                found = true;
                break;
            }
        }
        if (found)
            break;
        // These last bytes were too few to hold a whole record. After a short read source and
        // destination can overlap, hence memmove.
        kept = std::min(filled, kVersionRecordSize - 1);
        std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
    }
    ::close(fd);
    return found;
}

} // namespace zxp::roam
