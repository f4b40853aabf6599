#include "platform/file/AtomicFile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp {
namespace fs = std::filesystem;

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n != 0) {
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

std::error_code replaceFileAtomically(const fs::path& target, std::span<const std::uint8_t> contents,
                                      const CommitHook& hook, mode_t mode)
{
    const auto reached = [&](CommitPoint p) { return !hook || hook(p); };
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return lastError();
    const fs::path temp(tmpl);
    std::error_code ec;
    const auto abandon = [&](std::error_code why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return why ? why : std::make_error_code(std::errc::operation_canceled);
    };

    if (!reached(CommitPoint::TempCreated))
        return abandon({});
    if (!writeAll(fd, contents.data(), contents.size()))
        return abandon(lastError());
    if (!reached(CommitPoint::DataWritten))
        return abandon({});
    if ((mode & 07777) != 0600 && ::fchmod(fd, mode & 07777) != 0)
        return abandon(lastError());
    if (::fsync(fd) != 0)
        return abandon(lastError());
    if (!reached(CommitPoint::DataSynced))
        return abandon({});
    if (::close(fd) != 0) {
        ec = lastError();
        ::unlink(temp.c_str());
        return ec;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ec = lastError();
        ::unlink(temp.c_str());
        return ec;
    }
    if (!reached(CommitPoint::Renamed))
        return std::make_error_code(std::errc::operation_canceled);
    if ((ec = syncFolder(folder)))
        return ec;
    if (!reached(CommitPoint::FolderSynced))
        return std::make_error_code(std::errc::operation_canceled);
    return {};
}

std::error_code readWholeFile(const fs::path& path, std::size_t maxSize, std::vector<std::uint8_t>& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code ec;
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
        if (out.size() + static_cast<std::size_t>(r) > maxSize) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        out.insert(out.end(), chunk, chunk + r);
    }
    ::close(fd);
    if (ec)
        out.clear();
    return ec;
}

std::optional<FileIdentity> fileIdentity(const fs::path& path)
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

} // namespace zxp
