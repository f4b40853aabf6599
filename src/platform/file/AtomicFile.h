#pragma once
// Whole-file reads and atomic replacement of files that matter: the new contents go to a temporary
// file beside the target, which is synced, renamed over the target, and the folder synced, so that
// a crash at any point leaves either the old file or the new one, whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <span>
#include <system_error>
#include <vector>

namespace zxp {

enum class CommitPoint
{
    TempCreated,
    DataWritten,
    DataSynced,
    Renamed,
    FolderSynced,
};

// Called at each point; answering false abandons the replacement there (the temporary file is
// removed, the target is as it was unless the rename already happened). Tests inject faults here.
using CommitHook = std::function<bool(CommitPoint)>;

// The new file gets `mode` (the temporary file is created 0600 and widened only before the rename, so
// other users never see a half-written file).
std::error_code replaceFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> contents,
                                      const CommitHook& hook = {}, mode_t mode = 0600);

// The whole file, or an error; errc::file_too_large when it holds more than maxSize bytes.
std::error_code readWholeFile(const std::filesystem::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out);

// What tells one version of a file from another without reading it.
struct FileIdentity
{
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

} // namespace zxp
