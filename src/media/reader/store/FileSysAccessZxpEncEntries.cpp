// The file-mode store's entry operations. Every path is checked to lie in the zxpenc tree and is
// resolved below the drive root without following links; operations on a last segment work on it
// inside a descriptor of its folder, so nothing outside the tree can be named, replaced or removed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "formats/media/MediaNames.h"
#include "formats/reader/DiagnosticLog.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::roam {

namespace {

// Gives the errors that callers tell apart a fixed store code; the rest go through the shared
// errno table.
std::uint32_t storeErrorFromErrno(int error)
{
    switch (error) {
    case EEXIST:
        return win::ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return win::ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return win::ERROR_DISK_FULL;
    case EBADF:
        return win::ERROR_INVALID_HANDLE;
    case ENAMETOOLONG:
        return win::ERROR_FILENAME_EXCED_RANGE;
    default: // links (ELOOP), escapes (EXDEV), folders opened as files (EISDIR) among them
        return static_cast<std::uint32_t>(platform::win32ErrorFromErrno(error, win::ERROR_ACCESS_DENIED));
    }
}

// A path of the tree: "zxpenc" and segments below it, none empty, "." or "..".
bool isTreePath(std::string_view path)
{
    // In "zxpenc/a" the first segment matches the store folder and "a" ends the path, so it
    // passes. "zxpenc/" leaves an empty last segment and fails, as do "", "/zxpenc" and
    // "zxpenc/../x". Only the first segment is held to the folder's name.
    bool first = true;
    while (true) {
        const std::size_t end = path.find('/');
        const std::string_view segment = path.substr(0, end);
        if (segment.empty() || segment == "." || segment == ".." || (first && segment != media::kStoreFolder))
            return false;
        first = false;
        if (end == std::string_view::npos)
            return true;
        path.remove_prefix(end + 1);
    }
}

// Links, devices and pipes are not part of a medium's tree: they are neither listed nor changed.
bool isTreeEntry(int folderFd, const std::string& leaf, bool fileOnly)
{
    struct stat st
    {};
    // Callers turn errno into the store error, so each way of returning false has to leave it set:
    // here by fstatat, below by hand.
    if (::fstatat(folderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISREG(st.st_mode) || (!fileOnly && S_ISDIR(st.st_mode)))
        return true;
    // A folder gets here only when fileOnly is set; links, devices and pipes are reported as if
    // they did not exist.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    return false;
}

} // namespace

int FileSysAccessZxpEnc::OpenEntry(const std::string& relative, int flags, unsigned mode) const
{
    // Unlike openat, openat2 rejects unknown bits and a nonzero mode without a creating flag, so
    // the struct starts zeroed and mode is passed only where it applies.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE includes O_DIRECTORY, so it is tested whole.
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    // The kernel applies these rules to each component during the lookup itself, so a folder
    // swapped for a link after isTreePath has passed still cannot lead out of m_rootFd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, m_rootFd, relative.c_str(), &how, sizeof how));
}

// "zxpenc/Docs/a" gives a descriptor of "zxpenc/Docs" and the leaf "a"; "zxpenc" alone, if
// allowed, gives the drive root and the leaf "zxpenc". The caller owns the descriptor.
int FileSysAccessZxpEnc::openParent(const std::string& path, std::string& leaf, bool allowRoot) const
{
    if (!isTreePath(path) || (!allowRoot && path == media::kStoreFolder)) {
        SetLastStoreError(win::ERROR_ACCESS_DENIED);
        return -1;
    }
    const std::size_t slash = path.rfind('/');
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // O_PATH is enough for the calls that take a folder and a name. The leaf is neither opened nor
    // checked here: it may be missing or a link, which the caller has to deal with.
    const int fd = OpenEntry(slash == std::string::npos ? "." : path.substr(0, slash), O_PATH | O_DIRECTORY);
    if (fd < 0)
        SetLastStoreError(storeErrorFromErrno(errno));
    return fd;
}

// On failure errno is set and entry is left as it was. On success the name comes back empty, and a
// caller that lists entries fills it in afterwards.
bool FileSysAccessZxpEnc::fillEntry(int folderFd, const char* name, StoreEntry& entry) const
{
    struct statx st
    {};
    if (::statx(folderFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    const bool directory = S_ISDIR(st.stx_mode);
    if (!directory && !S_ISREG(st.stx_mode)) {
        errno = ENOENT; // links and devices are not part of a medium's tree
        return false;
    }
    entry.attributes = directory ? kAttrDirectory : kAttrArchive;
    // Read-only means that nobody may write: 0444 & 0222 is 0 and sets the bit, while 0644 & 0222
    // leaves 0200 and does not.
    if ((st.stx_mode & 0222) == 0)
        entry.attributes |= kAttrReadOnly;
    if (m_treeIsFat) {
        // The FAT attributes can only be asked of an opened entry. If the open or the ioctl fails,
        // the attributes derived from the mode above stand.
        const platform::UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::uint32_t fat = 0;
        // The FAT bits replace the derived ones entirely, so a file without the archive bit loses
        // kAttrArchive here. The mask drops bits that the store does not use, such as the volume
        // label.
        if (fd.get() >= 0 && ::ioctl(fd.get(), FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0)
            entry.attributes = fat & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
    }
    // File systems without birth times report the last write in its place.
    const statx_timestamp& born = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    entry.creationTime = FileTimeFromUnix(born.tv_sec, born.tv_nsec);
    entry.lastAccessTime = FileTimeFromUnix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
    entry.lastWriteTime = FileTimeFromUnix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    entry.size = directory ? 0 : st.stx_size;
    entry.name.clear();
    return true;
}

// The lock covers the lookup only, and the descriptor is used after it is released. A caller must
// therefore not close a handle while another call is still working on it.
int FileSysAccessZxpEnc::fileOf(StoreHandle handle, bool* writable) const
{
    const std::lock_guard lock(m_handlesLock);
    // The range is checked before the cast, which could otherwise turn a handle of 4294967299 into
    // descriptor 3.
    const auto it = handle >= 0 && handle <= INT32_MAX ? m_files.find(static_cast<int>(handle)) : m_files.end();
    if (it == m_files.end()) {
        SetLastStoreError(win::ERROR_INVALID_HANDLE);
        return -1;
    }
    if (writable != nullptr)
        *writable = it->second;
    return it->first;
}

void FileSysAccessZxpEnc::closeHandles()
{
    const std::lock_guard lock(m_handlesLock);
    // m_files holds plain numbers, so each one must be closed by hand before the map is cleared.
    // m_finds owns its streams, and clearing it closes them through DirCloser.
    for (const auto& [fd, writable] : m_files) {
        if (writable)
            ::fsync(fd);
        ::close(fd);
    }
    m_files.clear();
    m_finds.clear();
}

StoreHandle FileSysAccessZxpEnc::OpenFileHandle(const std::string& path, std::uint32_t flags)
{
    // A call must ask for an existing file or for creation, and the tree's root is refused because
    // it is a folder.
    if ((flags & (kOpenExisting | kCreateAlways)) == 0 || !isTreePath(path) || path == media::kStoreFolder) {
        SetLastStoreError(win::ERROR_INVALID_PARAMETER);
        return kInvalidStoreHandle;
    }
    const bool write = (flags & kWriteAccess) != 0;
    int how = write ? O_WRONLY : O_RDONLY;
    if ((flags & kCreateAlways) != 0)
        how |= O_CREAT | O_TRUNC;
    // Non-blocking until the entry is known to be a regular file: a FIFO planted in the tree must not
    // hold a server thread.
    const int fd = OpenEntry(path, how | O_NONBLOCK, 0666);
    if (fd < 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return kInvalidStoreHandle;
    }
    struct stat st
    {};
    // The type is checked on the opened descriptor, not on the path, so the entry cannot be
    // exchanged between the check and its use.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastStoreError(win::ERROR_ACCESS_DENIED);
        return kInvalidStoreHandle;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Bodies are read front to back: a wider read-ahead keeps a slow stick reading while the piece
    // before is decrypted and sent.
    if (!write)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::lock_guard lock(m_handlesLock);
    // The descriptor number itself serves as the handle. The stored flag tells CloseFileHandle and
    // closeHandles whether the file needs flushing.
    m_files[fd] = write;
    SetLastStoreError(win::ERROR_SUCCESS);
    return fd;
}

void FileSysAccessZxpEnc::CloseFileHandle(StoreHandle handle)
{
    bool writable = false;
    const int fd = fileOf(handle, &writable);
    if (fd < 0)
        return;
    {
        const std::lock_guard lock(m_handlesLock);
        // The entry goes before the descriptor is closed. In the other order, a concurrent
        // OpenFileHandle could be given the same number and have its new entry erased here.
        m_files.erase(fd);
    }
    // Written bodies reach the medium before the client hears that they are stored: the stick may
    // be pulled right after.
    if (writable && ::fsync(fd) != 0) {
        // The method returns nothing, so the last store error is how a caller learns that the
        // flush failed.
        SetLastStoreError(storeErrorFromErrno(errno));
        AppLog().Log("CloseFileHandle: flushing failed (%d)\n", errno);
    }
    ::close(fd);
}

// Reads until count is reached or the file ends. Asking for 16 bytes of a 10-byte file gets 10,
// then 0, and returns 10 with ERROR_SUCCESS; a short count with another error means that reading
// failed.
std::size_t FileSysAccessZxpEnc::ReadFileData(StoreHandle handle, void* buffer, std::size_t count)
{
    const int fd = fileOf(handle);
    if (fd < 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, out + done, count - done);
        // A signal interrupted the call before it moved any data, so the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastStoreError(storeErrorFromErrno(errno));
            return done;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    SetLastStoreError(win::ERROR_SUCCESS);
    return done;
}

// A single write may take only part of the data: if 4096 of 8192 bytes go out, the next turn
// continues at in + 4096. A return below count means failure, with the reason in the last store
// error.
std::size_t FileSysAccessZxpEnc::WriteFileData(StoreHandle handle, const void* buffer, std::size_t count)
{
    const int fd = fileOf(handle);
    if (fd < 0)
        return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, in + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full medium gives the short count with ERROR_DISK_FULL, so the caller reports it.
            SetLastStoreError(n == 0 ? win::ERROR_DISK_FULL : storeErrorFromErrno(errno));
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    SetLastStoreError(win::ERROR_SUCCESS);
    return done;
}

// Zero is returned for an empty file as well as for a failure; a failure also sets the last store
// error.
std::uint64_t FileSysAccessZxpEnc::GetFileHandleSize(StoreHandle handle)
{
    const int fd = fileOf(handle);
    struct stat st
    {};
    if (fd < 0)
        return 0;
    if (::fstat(fd, &st) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool FileSysAccessZxpEnc::SeekFileData(StoreHandle handle, std::uint64_t offset)
{
    const int fd = fileOf(handle);
    struct stat st
    {};
    if (fd < 0)
        return false;
    // The end itself is a valid position, so that writing can continue there: with 100 bytes,
    // offset 100 is accepted and 101 refused. Comparing first also keeps a huge offset from
    // turning negative in the cast to off_t.
    if (::fstat(fd, &st) != 0 || offset > static_cast<std::uint64_t>(st.st_size) ||
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        SetLastStoreError(win::ERROR_INVALID_PARAMETER);
        return false;
    }
    SetLastStoreError(win::ERROR_SUCCESS);
    return true;
}

// Both paths are split into a folder descriptor and a leaf, and the rename works on those, so
// neither folder is looked up by path a second time.
bool FileSysAccessZxpEnc::ReplaceFile(const std::string& temporary, const std::string& target)
{
    std::string fromLeaf, toLeaf;
    const platform::UniqueFd fromFolder(openParent(temporary, fromLeaf, false));
    if (fromFolder.get() < 0)
        return false;
    const platform::UniqueFd toFolder(openParent(target, toLeaf, false));
    if (toFolder.get() < 0)
        return false;
    // One rename: a reader of the target sees the old body or the new one, never neither. Only a
    // file is replaced; a folder of that name stays.
    struct stat st
    {};
    // A missing target makes fstatat fail and leaves this false, so a first-time store goes
    // through the same rename as a replacement.
    const bool targetIsOther =
        ::fstatat(toFolder.get(), toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    if (targetIsOther || !isTreeEntry(fromFolder.get(), fromLeaf, true) ||
        ::renameat(fromFolder.get(), fromLeaf.c_str(), toFolder.get(), toLeaf.c_str()) != 0) {
        // When the target is not a regular file, the later calls were skipped and errno says
        // nothing about the refusal, so the code is given outright.
        SetLastStoreError(targetIsOther ? win::ERROR_ACCESS_DENIED : storeErrorFromErrno(errno));
        return false;
    }
    SetLastStoreError(win::ERROR_SUCCESS);
    return true;
}

bool FileSysAccessZxpEnc::DeleteStoreFile(const std::string& path)
{
    std::string leaf;
    const platform::UniqueFd folder(openParent(path, leaf, false));
    if (folder.get() < 0)
        return false;
    // unlinkat would also remove a link or a pipe, so the type is checked first. Whichever call
    // fails leaves its errno for the translation below.
    if (!isTreeEntry(folder.get(), leaf, true) || ::unlinkat(folder.get(), leaf.c_str(), 0) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool FileSysAccessZxpEnc::CreateFolder(const std::string& path)
{
    std::string leaf;
    const platform::UniqueFd folder(openParent(path, leaf, false));
    if (folder.get() < 0)
        return false;
    // Makes one level only: openParent has already failed if the folder above is missing. A name
    // in use by an entry of whatever type gives EEXIST, reported as ERROR_ALREADY_EXISTS. The
    // process umask narrows the mode.
    if (::mkdirat(folder.get(), leaf.c_str(), 0777) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool FileSysAccessZxpEnc::RemoveFolder(const std::string& path)
{
    std::string leaf;
    const platform::UniqueFd folder(openParent(path, leaf, false));
    if (folder.get() < 0)
        return false;
    // AT_REMOVEDIR refuses files and links itself, so no isTreeEntry call is needed. A folder with
    // content fails with ENOTEMPTY and is reported as ERROR_DIR_NOT_EMPTY; nothing is removed
    // recursively.
    if (::unlinkat(folder.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

// Moves a file or a folder but never onto an existing entry, in contrast to ReplaceFile, which
// takes files only and overwrites.
bool FileSysAccessZxpEnc::MoveEntry(const std::string& from, const std::string& to)
{
    std::string fromLeaf, toLeaf;
    const platform::UniqueFd fromFolder(openParent(from, fromLeaf, false));
    if (fromFolder.get() < 0)
        return false;
    const platform::UniqueFd toFolder(openParent(to, toLeaf, false));
    if (toFolder.get() < 0)
        return false;
    if (!isTreeEntry(fromFolder.get(), fromLeaf, false)) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    int result = ::renameat2(fromFolder.get(), fromLeaf.c_str(), toFolder.get(), toLeaf.c_str(), RENAME_NOREPLACE);
    // EINVAL also comes from moving a folder into itself; the plain rename below then fails in the
    // same way, so the fallback does not hide that error.
    if (result != 0 && errno == EINVAL) {
        // File systems without the no-replace rename: look first (a race here can only lose the
        // target to a rename the client itself sent at the same moment).
        struct stat st
        {};
        // result is still -1 from the first attempt, so setting errno is enough to report the
        // existing target.
        if (::fstatat(toFolder.get(), toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        else
            result = ::renameat(fromFolder.get(), fromLeaf.c_str(), toFolder.get(), toLeaf.c_str());
    }
    if (result != 0) {
        // errno is saved because RenameSpelling may make calls that change it.
        const int error = errno;
        // Where the file system ignores case, renaming a.txt to A.txt can find its own source as
        // the target and give EEXIST. RenameSpelling gets its chance before that counts as a
        // collision.
        if (error == EEXIST && RenameSpelling(from, to))
            return true;
        SetLastStoreError(storeErrorFromErrno(error));
        return false;
    }
    return true;
}

// The base's test comes first and spares the lookups. Otherwise both entries are found and
// compared by device and inode, which also matches two spellings of one name where case is
// ignored. An entry that cannot be looked up counts as different.
bool FileSysAccessZxpEnc::IsSameEntry(const std::string& a, const std::string& b)
{
    if (FileSysAccessBase::IsSameEntry(a, b))
        return true;
    std::string leafA, leafB;
    // The root is allowed here because the entries are only compared, not changed.
    const platform::UniqueFd folderA(openParent(a, leafA, true));
    const platform::UniqueFd folderB(openParent(b, leafB, true));
    struct stat first
    {};
    struct stat second
    {};
    if (folderA.get() < 0 || folderB.get() < 0 ||
        ::fstatat(folderA.get(), leafA.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folderB.get(), leafB.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A file with more links is reached under each of its names as itself: those are other entries.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           (S_ISDIR(first.st_mode) || first.st_nlink == 1);
}

bool FileSysAccessZxpEnc::SetEntryAttributes(const std::string& path, std::uint32_t attributes)
{
    if (!isTreePath(path) || path == media::kStoreFolder) {
        SetLastStoreError(win::ERROR_ACCESS_DENIED);
        return false;
    }
    // The ioctl and fchmod need the entry itself opened, which an O_PATH descriptor would not
    // satisfy; reading access is enough for both. O_NONBLOCK keeps a pipe from blocking the open
    // before its type is checked.
    const platform::UniqueFd fd(OpenEntry(path, O_RDONLY | O_NONBLOCK));
    struct stat st
    {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        SetLastStoreError(win::ERROR_ACCESS_DENIED);
        return false;
    }
    if (m_treeIsFat) {
        std::uint32_t fat = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
        // The mask above drops the caller's directory bit, and it is set again from the entry's
        // real type, so the attributes passed in cannot contradict what the entry is.
        if (S_ISDIR(st.st_mode))
            fat |= kAttrDirectory;
        // If the driver refuses, the call goes on to the write bits instead of failing.
        if (::ioctl(fd.get(), FAT_IOCTL_SET_ATTRIBUTES, &fat) == 0)
            return true;
    }
    // Elsewhere read-only is the absence of write bits; hidden and system are not kept.
    const mode_t mode = (attributes & kAttrReadOnly) != 0 ? (st.st_mode & 07555) : (st.st_mode | S_IWUSR);
    // Setting read-only turns 0644 into 0644 & 07555 = 0444; clearing it turns 0444 back into
    // 0644, with only the owner's write bit added. The 07777 mask removes the file type bits that
    // st_mode carries.
    if (::fchmod(fd.get(), mode & 07777) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

// The tree's root may be asked about too. The entry's name stays empty, as fillEntry leaves it.
bool FileSysAccessZxpEnc::GetEntryInfo(const std::string& path, StoreEntry& entry)
{
    std::string leaf;
    const platform::UniqueFd folder(openParent(path, leaf, true));
    if (folder.get() < 0)
        return false;
    if (!fillEntry(folder.get(), leaf.c_str(), entry)) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

bool FileSysAccessZxpEnc::GetEntryTimes(const std::string& path, FileTime* creation, FileTime* lastAccess,
                                        FileTime* lastWrite)
{
    // The times come from GetEntryInfo, so they follow the same path checks. On failure the
    // caller's variables are not touched, and null marks a time that is not wanted.
    StoreEntry entry;
    if (!GetEntryInfo(path, entry))
        return false;
    if (creation != nullptr)
        *creation = entry.creationTime;
    if (lastAccess != nullptr)
        *lastAccess = entry.lastAccessTime;
    if (lastWrite != nullptr)
        *lastWrite = entry.lastWriteTime;
    return true;
}

bool FileSysAccessZxpEnc::SetEntryTimes(const std::string& path, const FileTime*, const FileTime* lastAccess,
                                        const FileTime* lastWrite)
{
    std::string leaf;
    const platform::UniqueFd folder(openParent(path, leaf, true));
    if (folder.get() < 0)
        return false;
    // Every refusal is reported as not found, whatever errno holds.
    if (!isTreeEntry(folder.get(), leaf, false)) {
        SetLastStoreError(win::ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The creation time cannot be set through the system; it is left as it is.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    // The order must match times, where utimensat takes the last access first and the last write
    // second. With only lastWrite given, times[0] keeps UTIME_OMIT and the access time stays as it
    // is.
    const FileTime* given[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i) {
        if (given[i] == nullptr)
            continue;
        std::int64_t seconds = 0;
        std::uint32_t nanoseconds = 0;
        UnixFromFileTime(*given[i], seconds, nanoseconds);
        times[i].tv_sec = static_cast<time_t>(seconds);
        times[i].tv_nsec = static_cast<long>(nanoseconds);
    }
    // If the entry became a link after the check, the flag makes the call act on the link, not on
    // the file it points to.
    if (::utimensat(folder.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastStoreError(storeErrorFromErrno(errno));
        return false;
    }
    return true;
}

// Returns a search handle together with the first entry; FindNextEntry continues from there until
// CloseFind releases it. An empty folder gives no handle, so there is nothing to close.
StoreHandle FileSysAccessZxpEnc::FindFirstEntry(const std::string& folder, StoreEntry& entry)
{
    if (!isTreePath(folder)) {
        SetLastStoreError(win::ERROR_PATH_NOT_FOUND);
        return kInvalidStoreHandle;
    }
    const int fd = OpenEntry(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        SetLastStoreError(errno == ENOENT ? win::ERROR_PATH_NOT_FOUND : storeErrorFromErrno(errno));
        return kInvalidStoreHandle;
    }
    // On success the stream owns fd and closes it with itself; on failure fd still belongs to this
    // method and must be closed by hand.
    std::unique_ptr<DIR, DirCloser> find(::fdopendir(fd));
    if (!find) {
        ::close(fd);
        SetLastStoreError(win::ERROR_NOT_ENOUGH_MEMORY);
        return kInvalidStoreHandle;
    }
    // nextListed expects the lock to be held, so it is taken once for both storing the stream and
    // reading the first entry.
    const std::lock_guard lock(m_handlesLock);
    // Handles are counted up and not reused, so one kept after CloseFind does not reach a later
    // search. They are separate from file handles: the same number can occur in both maps.
    const StoreHandle handle = m_nextFind++;
    m_finds.emplace(handle, std::move(find));
    if (!nextListed(handle, entry)) {
        m_finds.erase(handle);
        // Replaces the ERROR_NO_MORE_FILES that nextListed left, so that an empty folder differs
        // from the end of a listing.
        SetLastStoreError(win::ERROR_FILE_NOT_FOUND);
        return kInvalidStoreHandle;
    }
    return handle;
}

bool FileSysAccessZxpEnc::nextListed(StoreHandle find, StoreEntry& entry) const
{
    const auto it = m_finds.find(find);
    if (it == m_finds.end()) {
        SetLastStoreError(win::ERROR_INVALID_HANDLE);
        return false;
    }
    DIR* dir = it->second.get();
    while (const dirent* found = ::readdir(dir)) {
        const auto name = media::ListedEntryName(found->d_name);
        // An entry that is not listed, is a link or device, or vanished since readdir is passed
        // over without ending the listing. The lookup needs the name as stored on the medium,
        // while the caller gets the one from ListedEntryName.
        if (name && fillEntry(::dirfd(dir), found->d_name, entry)) {
            entry.name = *name;
            return true;
        }
    }
    SetLastStoreError(win::ERROR_NO_MORE_FILES);
    return false;
}

bool FileSysAccessZxpEnc::FindNextEntry(StoreHandle find, StoreEntry& entry)
{
    const std::lock_guard lock(m_handlesLock);
    return nextListed(find, entry);
}

void FileSysAccessZxpEnc::CloseFind(StoreHandle find)
{
    const std::lock_guard lock(m_handlesLock);
    // Erasing the entry closes its stream through DirCloser; an unknown handle is ignored.
    m_finds.erase(find);
}

// Reads a whole folder in one call with a stream of its own, so it needs neither m_finds nor the
// lock. On failure entries is empty and no store error is set here. The path goes straight to
// OpenEntry, without isTreePath.
bool FileSysAccessZxpEnc::ListFolder(const std::string& relative, std::vector<StoreEntry>& entries) const
{
    entries.clear();
    const int fd = OpenEntry(relative, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* found = ::readdir(dir)) {
        const auto name = media::ListedEntryName(found->d_name);
        // Created afresh on each turn, because the one before may have been moved into the list.
        StoreEntry entry;
        if (name && fillEntry(::dirfd(dir), found->d_name, entry)) {
            entry.name = *name;
            entries.push_back(std::move(entry));
        }
    }
    ::closedir(dir);
    return true;
}

bool FileSysAccessZxpEnc::MapUrlToPath(std::string_view url, std::string& path, std::string* leaf, bool* isRoot) const
{
    // The qualifier is needed to reach the free function, since the members of the same name hide
    // it. The outputs are written only when the URL maps; leaf and isRoot may be null.
    const auto mapped = roam::MapUrlToPath(url);
    if (!mapped)
        return false;
    path = mapped->relative;
    if (leaf != nullptr)
        *leaf = mapped->leaf;
    if (isRoot != nullptr)
        *isRoot = mapped->isRoot;
    return true;
}

} // namespace zxp::roam
