#pragma once
// The reader program carries its version as a record in its own bytes, so the drive writers can
// tell which reader a drive holds without running it: "ZXPVERSION", two zero bytes, then major,
// minor, build and revision as 16-bit little-endian numbers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zxp::roam {

inline constexpr std::size_t kVersionRecordSize = 20;

struct VersionNumbers
{
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
    friend bool operator==(const VersionNumbers&, const VersionNumbers&) = default;
};

constexpr std::array<unsigned char, kVersionRecordSize> MakeVersionRecord(VersionNumbers v)
{
    std::array<unsigned char, kVersionRecordSize> record{'Z', 'X', 'P', 'V', 'E', 'R', 'S', 'I', 'O', 'N', 0, 0};
    const std::uint16_t parts[4] = {v.major, v.minor, v.build, v.revision};
    for (std::size_t i = 0; i < 4; ++i) {
        record[12 + 2 * i] = static_cast<unsigned char>(parts[i] & 0xFF);
        record[13 + 2 * i] = static_cast<unsigned char>(parts[i] >> 8);
    }
    return record;
}

// The first record in the file's first `limit` bytes; false when it has none (or cannot be read).
bool ReadVersionRecord(const std::string& path, VersionNumbers& version, std::uint64_t limit = ~std::uint64_t{0});

} // namespace zxp::roam
