#pragma once
// Whole-file reads and atomic replacement of files that matter: the new contents go to a temporary
// file beside the target, which is synced, renamed over the target, and the folder synced, so that
// a crash at any point leaves either the old file or the new one, whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sys/types.h>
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

// The same replacement for a file too large to hold whole: written in pieces into the temporary file
// beside the target, then committed. Destroyed or abandoned without a commit, the temporary file goes
// and the target stays as it was.
class AtomicFileWriter
{
public:
    struct Options
    {
        mode_t mode = 0600; // the committed file's
        CommitHook hook;
        // Takes the place of unlinking an abandoned temporary file (a partial output may need more
        // than an unlink); whatever it leaves under the name is unlinked after it.
        std::function<void(const std::filesystem::path& temporary)> discard;
        // Where the temporary file is made, when not beside the target (a Maildir's tmp/); it must be
        // on the target's file system.
        std::optional<std::filesystem::path> temporaryFolder;
        // Off for working copies a crash may lose (files extracted for the moment): they still appear
        // whole or not at all, without waiting for the disk.
        bool sync = true;
    };

    AtomicFileWriter() = default;
    ~AtomicFileWriter() { abandon(); }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the temporary file (mode 0600, a fresh name no link can stand in for).
    std::error_code open(const std::filesystem::path& target, Options options);
    std::error_code open(const std::filesystem::path& target);
    std::error_code write(std::span<const std::uint8_t> piece);
    // The temporary file's descriptor, for callers that write through their own calls.
    int fd() const { return m_fd; }
    const std::filesystem::path& temporaryPath() const { return m_temp; }
    // Gives the file its mode, syncs it, renames it over the target and syncs the folder. After a
    // failure before the rename the writer is abandoned.
    std::error_code commit();
    // Whether the commit got as far as the rename: the target is the new file, even when syncing
    // the folder afterwards failed.
    bool renamed() const { return m_renamed; }
    void abandon();

private:
    bool reached(CommitPoint point) const { return !m_options.hook || m_options.hook(point); }
    std::error_code abandonWith(std::error_code why);

    std::filesystem::path m_target;
    std::filesystem::path m_temp;
    Options m_options;
    int m_fd = -1;
    bool m_renamed = false;
};

// The whole file, or an error; errc::file_too_large when it holds more than maxSize bytes. Without
// `followLinks`, a symbolic link in the file's place is refused (ELOOP).
std::error_code readWholeFile(const std::filesystem::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out,
                              bool followLinks = true);

// What tells one version of a file from another without reading it.
struct FileIdentity
{
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeSec = 0, mtimeNsec = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

} // namespace zxp
