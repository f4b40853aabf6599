#pragma once
// The version of a program file, from the version record the reader program embeds (ELF has no
// version resource), looked for in the file's first 64 MiB.
#include <cstdint>
#include <filesystem>

namespace zxp::rdd {

inline constexpr std::uint64_t kMaxVersionScan = 64ull << 20;

struct FileVersion
{
    std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
    // Versions compare as one 64-bit number, most significant part first.
    std::uint64_t value() const
    {
        return (std::uint64_t{major} << 48) | (std::uint64_t{minor} << 32) | (std::uint64_t{build} << 16) | revision;
    }
};

// False when the file cannot be read or holds no record in its first 64 MiB.
bool GetFileVersion(const std::filesystem::path& path, FileVersion& version);

} // namespace zxp::rdd
