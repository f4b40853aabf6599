#include "media/drive-detector/core/VersionRecord.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/ByteOrder.h"

namespace zxp::rdd {

bool GetFileVersion(const std::filesystem::path& path, FileVersion& version)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    constexpr std::size_t kRecord = kVersionTag.size() + 8;
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<char> window;
    std::uint64_t scanned = 0;
    std::vector<char> chunk(kChunk);
    while (scanned < kMaxVersionScan) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kMaxVersionScan - scanned));
        in.read(chunk.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        scanned += got;
        window.insert(window.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        const auto hit = std::search(window.begin(), window.end(), kVersionTag.begin(), kVersionTag.end());
        if (hit != window.end() && static_cast<std::size_t>(window.end() - hit) >= kRecord) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(&*hit) + kVersionTag.size();
            version.major = loadLe16(p);
            version.minor = loadLe16(p + 2);
            version.build = loadLe16(p + 4);
            version.revision = loadLe16(p + 6);
            return true;
        }
        // Keep what a record starting near the end of this piece still needs.
        const std::size_t keep =
            hit != window.end() ? static_cast<std::size_t>(window.end() - hit) : std::min(window.size(), kRecord - 1);
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return false;
}

} // namespace zxp::rdd
