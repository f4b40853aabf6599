#pragma once
// The checks the archive operations make on the file system before they write: whether the
// archive's folder takes new files, and whether its volume has room for what an add will write.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace zxp::archive::ops {

// True when no new file can be made beside the archive. The probe is a fresh name made with
// O_CREAT | O_EXCL and removed at once, so no file of the user's is ever touched.
bool isFolderReadOnly(const std::filesystem::path& archive);

// What adding writes at most, on top of the data: a member's two headers (local and central) with
// its name twice. Only the low 32 bits of a file's size count, as the format holds no more.
std::uint64_t fileEstimate(std::uint64_t size, std::size_t nameChars);
std::uint64_t folderEstimate(std::size_t nameChars);

// Bytes free to this user on the volume holding `path`; nullopt when that cannot be read. Tests put
// a stand-in in place of statvfs.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);
// False only when the free space is known and smaller than a non-zero estimate.
bool enoughSpaceFor(const std::filesystem::path& archive, std::uint64_t estimate,
                    const FreeSpaceProbe& probe = freeSpace);

} // namespace zxp::archive::ops
