/*
 * Answers two questions before an archive is written: does its folder take new files, and is there
 * room. The first is settled by creating and removing a throwaway file, the second by comparing an
 * estimate with the free space. A write probe that cannot be made counts as read-only, while
 * unknown free space counts as enough.
 */
#include "archive/operations/FileProbes.h"

#include "platform/sys/Random.h"
#include "platform/sys/UniqueFd.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::archive::ops {

bool isFolderReadOnly(const std::filesystem::path& archive)
{
    const std::filesystem::path folder = archive.has_parent_path() ? archive.parent_path() : ".";
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<std::uint8_t, 4> r{};
        if (!platform::fillRandom(r))
            return true;
        char name[40];
        std::snprintf(name, sizeof name, ".zxpack-probe-%02X%02X%02X%02X.dat", r[0], r[1], r[2], r[3]);
        const std::filesystem::path probe = folder / name;
        const platform::UniqueFd fd(::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.valid()) {
            ::unlink(probe.c_str());
            return false;
        }
        // Only a name already taken is worth another random name; any other error would come back.
        if (errno != EEXIST)
            return true;
    }
    return true;
}

std::uint64_t fileEstimate(std::uint64_t size, std::size_t nameChars)
{
    // A size of 1000 with a 10-character name gives 1000 + 20 + 134 = 1154.
    return (size & 0xFFFFFFFFu) + 2 * std::uint64_t{nameChars} + 134;
}

std::uint64_t folderEstimate(std::size_t nameChars)
{
    return 2 * std::uint64_t{nameChars} + 76;
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path)
{
    struct statvfs st
    {};
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    if (::statvfs(folder.c_str(), &st) != 0)
        return std::nullopt;
    // Widened before multiplying, so the product is computed in 64 bits.
    return std::uint64_t{st.f_bavail} * st.f_frsize;
}

bool enoughSpaceFor(const std::filesystem::path& archive, std::uint64_t estimate, const FreeSpaceProbe& probe)
{
    if (estimate == 0)
        return true;
    const auto free = probe(archive);
    return !free || *free >= estimate;
}

} // namespace zxp::archive::ops
