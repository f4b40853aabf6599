/*
 * Carries out the wizard's file operations with Linux system calls and turns a failed call into
 * its errno value. copyFile writes a copy and compare checks one; both fill their pieces through
 * readSome, so that a short piece means the end of the file. shredTree walks a tree depth first
 * with the help of list and removes each folder after its contents. The class has no fields, so no
 * call depends on an earlier one except through what is on disk. fileInUse stands apart, as it
 * passes on a status of another kind.
 */
#include "desktop/folder-wizard/WizardFs.h"

#include "common/securedelete/SecureDelete.h"

#include "file-api/ZXPMAFApi.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zxp::folderwizard {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::size_t kCopyPiece = 1u << 20;
constexpr std::size_t kComparePiece = 1u << 20;
// aligned_alloc wants a size that is a multiple of the alignment: 1 MiB is 256 times 4096. A new
// kComparePiece has to keep to that.
constexpr std::size_t kDirectAlign = 4096;

// Reads until the piece is full or the file ends, since a single read may return less than was
// asked for. With result 0, a got below size means the end of the file was reached; compare relies
// on this when it takes unequal lengths for a difference.
int readSome(int fd, std::uint8_t* data, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing and reports no error becomes EIO, or the loop would never
        // end.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int linkTarget(const fs::path& link, std::string& target)
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0)
        return errno;
    // readlink cuts a long target silently and adds no NUL, so a full buffer may hold only part of
    // the target: 4095 bytes are accepted, 4096 are not.
    if (static_cast<std::size_t>(n) >= buffer.size())
        return ENAMETOOLONG;
    target.assign(buffer.data(), static_cast<std::size_t>(n));
    return 0;
}

} // namespace

int WizardFs::rename(const fs::path& from, const fs::path& to)
{
    // Never over something that is there already.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int WizardFs::createFolder(const fs::path& folder)
{
    // The process umask narrows the mode: 0777 under umask 022 gives 0755. A folder that already
    // exists is an error, EEXIST.
    return ::mkdir(folder.c_str(), 0777) == 0 ? 0 : errno;
}

int WizardFs::list(const fs::path& folder, std::vector<FsEntry>& entries)
{
    entries.clear();
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
    // and fd stays open for the fstatat calls.
    const int dirFd = ::dup(fd.get());
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (dir == nullptr) {
        if (dirFd >= 0)
            ::close(dirFd);
        return errno != 0 ? errno : EIO;
    }
    int status = 0;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st
        {};
        // Looked up relative to the open folder, so renaming that folder during the listing does
        // not lead elsewhere. An entry that vanishes after readdir ends the listing with an error,
        // and entries then holds just what came before it.
        if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            status = errno;
            break;
        }
        FsEntry entry;
        entry.name = e->d_name;
        entry.link = S_ISLNK(st.st_mode);
        entry.folder = S_ISDIR(st.st_mode);
        entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return status;
}

int WizardFs::probe(const fs::path& path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int WizardFs::freeSpace(const fs::path& folder, std::uint64_t& bytes)
{
    struct statvfs st
    {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return errno;
    // f_bavail leaves out the blocks reserved for privileged users and counts in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return 0;
}

// The target must not exist yet, for files and links alike. A failure after it was created leaves
// the partial copy behind, so the caller has to remove it before trying again, or the next attempt
// ends in EEXIST.
int WizardFs::copyFile(const fs::path& from, const fs::path& to, const CopyProgress& progress)
{
    struct stat st
    {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (int s = linkTarget(from, target); s != 0)
            return s;
        return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid())
        return errno;
    // Fills st again from the open file, so that the size, mode and times used below belong to the
    // file being read even if the path was replaced after the lstat.
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return EINVAL;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return errno;
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto total = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> piece(kCopyPiece);
    std::uint64_t done = 0;
    if (progress)
        progress(0, total);
    for (;;) {
        std::size_t got = 0;
        if (int s = readSome(in.get(), piece.data(), piece.size(), got); s != 0)
            return s;
        if (got == 0)
            break;
        if (int s = writeAll(out.get(), piece.data(), got); s != 0)
            return s;
        done += got;
        if (progress)
            progress(done, total);
    }
    // Writing moves the modification time, so mode and times are set after the last byte; until
    // then the copy keeps its 0600. A failed fsync fails the copy, a mode or time that cannot be
    // set does not.
    if (::fsync(out.get()) != 0)
        return errno;
    (void)::fchmod(out.get(), st.st_mode & 07777);
    const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times.data());
    return 0;
}

// Unlike in copyFile, a mode or time that cannot be set is an error here. A link as source gives 0
// and leaves the target as it is.
int WizardFs::copyAttributes(const fs::path& from, const fs::path& to)
{
    struct stat st
    {};
    if (::lstat(from.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return 0;
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
        return errno;
    const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, to.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Result 0 only says that the compare could be carried out; the answer is in same, which stays
// false on every error and every difference.
int WizardFs::compare(const fs::path& a, const fs::path& b, bool& same)
{
    same = false;
    struct stat sa
    {
    }, sb{};
    if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0)
        return errno;
    if (S_ISLNK(sa.st_mode) || S_ISLNK(sb.st_mode)) {
        std::string ta, tb;
        if (!S_ISLNK(sa.st_mode) || !S_ISLNK(sb.st_mode))
            return 0;
        if (int s = linkTarget(a, ta); s != 0)
            return s;
        if (int s = linkTarget(b, tb); s != 0)
            return s;
        same = ta == tb;
        return 0;
    }
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fa.valid())
        return errno;
    // The copy is read past the page cache where its file system allows it: the cache still holds
    // what was written, and the compare is to see what the file system keeps.
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECT));
    // A file system without direct reads refuses the open with EINVAL; the copy is then read
    // through the cache.
    if (!fb.valid() && errno == EINVAL)
        fb = UniqueFd(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fb.valid())
        return errno;
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0)
        return errno;
    if (sa.st_size != sb.st_size)
        return 0; // a shorter or empty copy is no copy
    (void)::posix_fadvise(fa.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    (void)::posix_fadvise(fb.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> pa(kComparePiece);
    // Aligned for reads past the cache.
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> pb(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, kComparePiece)), &std::free);
    if (!pb)
        return ENOMEM;
    // Files of 2.5 MiB take rounds of 1, 1 and 0.5 MiB and a last one of 0 bytes that ends the
    // loop. Two empty files are the same after the first round.
    for (;;) {
        std::size_t ga = 0, gb = 0;
        if (int s = readSome(fa.get(), pa.data(), pa.size(), ga); s != 0)
            return s;
        if (int s = readSome(fb.get(), pb.get(), kComparePiece, gb); s != 0)
            return s;
        if (ga != gb || !std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(ga), pb.get()))
            return 0;
        if (ga == 0)
            break;
    }
    same = true;
    return 0;
}

std::uint32_t WizardFs::fileInUse(const fs::path& file)
{
    // Held in a variable because the call gets a pointer into it.
    const std::u16string wide = platform::toUtf16Lossy(file.string());
    return ZxpFldr_IsFileInUse(wide.c_str());
}

int WizardFs::removeTree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec); // removes links themselves, never what they lead to
    // A path that does not exist gives 0 here, whereas shredTree returns ENOENT for it.
    return ec ? ec.value() : 0;
}

int WizardFs::shredTree(const fs::path& path)
{
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode)) {
        std::vector<FsEntry> entries;
        // Uses this class's own list even where a derived class overrides it, while the recursion
        // below goes through the virtual shredTree.
        if (int s = WizardFs::list(path, entries); s != 0)
            return s;
        // A failure does not stop the work on the remaining entries; the first error is kept and
        // returned, and the folder itself is then left in place.
        int first = 0;
        for (const FsEntry& e : entries) {
            const int s = shredTree(path / e.name);
            if (first == 0)
                first = s;
        }
        if (first != 0)
            return first;
        return ::rmdir(path.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode)) {
        // Ok ends the work on this file. FileSystem falls through to the plain unlink below, and
        // any other status gives EIO without the file being unlinked here.
        const std::uint32_t s = shred::ShredPath(path);
        if (s == shred::code::Ok)
            return 0;
        if (s != shred::code::FileSystem)
            return EIO;
    }
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

} // namespace zxp::folderwizard
