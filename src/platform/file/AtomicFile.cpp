/*
 * Writes a new file under a temporary name and renames it over the target, and reads whole files
 * up to a size limit. AtomicFileWriter runs through open, any number of writes and commit; m_fd
 * and m_temp say what is still to be cleaned up. A failure before the rename goes through
 * abandonWith, which removes the temporary file and passes the error on. replaceFileAtomically is
 * that sequence for contents already in memory.
 */
#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp {
namespace fs = std::filesystem;

namespace {

// Has to be called straight after the failing call, before another one can overwrite errno.
std::error_code lastError()
{
    return {errno, std::generic_category()};
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n != 0) {
        // A write may take only part of the data: if 5000 of 8192 bytes are accepted, the next
        // round offers the other 3192. An interrupted call is simply repeated.
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The rename is a change to the folder, so the folder itself must be synced for the new name to
// survive a crash.
std::error_code syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code ec;
    if (::fsync(fd) != 0)
        ec = lastError();
    ::close(fd);
    return ec;
}

} // namespace

std::error_code AtomicFileWriter::open(const fs::path& target, Options options)
{
    // Comes before the options are replaced, so a temporary file left from an earlier use is
    // discarded by the rules it was opened with.
    abandon();
    m_options = std::move(options);
    m_target = target;
    m_renamed = false;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path tempFolder = m_options.temporaryFolder.value_or(folder);
    // mkostemp overwrites the six X's in place, hence a string of its own. For target "a.txt" the
    // template is "./.a.txt.XXXXXX".
    std::string tmpl = (tempFolder / ("." + target.filename().string() + ".XXXXXX")).string();
    m_fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // O_CREAT | O_EXCL, mode 0600
    if (m_fd < 0)
        return lastError();
    m_temp = tmpl;
    // A hook that answers false supplies no error of its own; the empty code turns into
    // operation_canceled in abandonWith.
    if (!reached(CommitPoint::TempCreated))
        return abandonWith({});
    return {};
}

std::error_code AtomicFileWriter::open(const fs::path& target)
{
    return open(target, Options{});
}

std::error_code AtomicFileWriter::write(std::span<const std::uint8_t> piece)
{
    if (m_fd < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    // The error is read as the argument, before abandon() makes calls that could change errno.
    if (!writeAll(m_fd, piece.data(), piece.size()))
        return abandonWith(lastError());
    return {};
}

std::error_code AtomicFileWriter::commit()
{
    if (m_fd < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    if (!reached(CommitPoint::DataWritten))
        return abandonWith({});
    const mode_t mode = m_options.mode & 07777;
    // mkostemp already gave 0600, so that mode needs no call. The mode is set ahead of the fsync
    // so that it is synced along with the data.
    if (mode != 0600 && ::fchmod(m_fd, mode) != 0)
        return abandonWith(lastError());
    if (m_options.sync && ::fsync(m_fd) != 0)
        return abandonWith(lastError());
    if (!reached(CommitPoint::DataSynced))
        return abandonWith({});
    // The descriptor is given up before close, so the cleanup after a failure cannot close it a
    // second time. If close fails, the rename is not attempted.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 || ::rename(m_temp.c_str(), m_target.c_str()) != 0)
        return abandonWith(lastError());
    // The temporary name no longer exists. From here on an error leaves the new file in place, and
    // renamed() tells the caller so.
    m_temp.clear();
    m_renamed = true;
    if (!reached(CommitPoint::Renamed))
        return std::make_error_code(std::errc::operation_canceled);
    const fs::path folder = m_target.has_parent_path() ? m_target.parent_path() : fs::path(".");
    if (std::error_code ec = m_options.sync ? syncFolder(folder) : std::error_code())
        return ec;
    if (!reached(CommitPoint::FolderSynced))
        return std::make_error_code(std::errc::operation_canceled);
    return {};
}

// Can be repeated: the descriptor and the name are both cleared, so a second call does nothing.
// The target is not touched.
void AtomicFileWriter::abandon()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (m_temp.empty())
        return;
    if (m_options.discard)
        m_options.discard(m_temp);
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

std::error_code AtomicFileWriter::abandonWith(std::error_code why)
{
    abandon();
    return why ? why : std::make_error_code(std::errc::operation_canceled);
}

std::error_code replaceFileAtomically(const fs::path& target, std::span<const std::uint8_t> contents,
                                      const CommitHook& hook, mode_t mode)
{
    AtomicFileWriter writer;
    // Leaves discard and the temporary folder unset and sync at its default, on.
    std::error_code ec = writer.open(target, {mode, hook, {}});
    if (!ec)
        ec = writer.write(contents);
    if (!ec)
        ec = writer.commit();
    return ec;
}

std::error_code readWholeFile(const fs::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out,
                              bool followLinks)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return lastError();
    std::error_code ec;
    // One allocation for a regular file, not a chain of doublings and copies for a large one.
    struct stat st
    {};
    // The reported size is only a hint for the reservation, capped at maxSize; the loop below
    // enforces the limit on the bytes actually read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxSize));
    std::uint8_t chunk[8192];
    for (;;) {
        const ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ec = lastError();
            break;
        }
        if (r == 0)
            break;
        // Checked before appending, so `out` never exceeds the limit: with maxSize 10000, a first
        // chunk of 8192 fits and a second one, making 16384, ends in file_too_large.
        if (out.size() + static_cast<std::size_t>(r) > maxSize) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        out.insert(out.end(), chunk, chunk + r);
    }
    ::close(fd);
    // A failed read hands back no partial contents.
    if (ec)
        out.clear();
    return ec;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path)
{
    struct stat st
    {};
    // stat follows symbolic links, so the identity is that of the file a link leads to. Any
    // failure, a missing file included, gives nullopt.
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

} // namespace zxp
