/*
 * Prepares the encrypted copy of a source folder that goes onto a disc, and removes it again.
 * CheckSourceTree reports what would not fit or cannot be read, GetTreeSize adds up file sizes,
 * and MirrorTree writes the encrypted tree; all three classify entries through listFolder. The
 * walks open subfolders relative to their parent's descriptor and refuse links there, so a folder
 * swapped for a link during the walk is not followed. CreateStagingFolder makes a fresh private
 * folder and DeleteTree removes a tree, with numeric results for the caller.
 */
#include "media/optical/StagingTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "formats/media/MediaNames.h"
#include "media/optical/OpticalCryptCore.h"
#include "platform/SecureBuffer.h"
#include "platform/UserFolders.h"
#include "platform/sys/FileTree.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"

namespace zxp::optical {

namespace {

using platform::UniqueFd;

// A link to a regular file counts as File, while a link to a folder gets its own kind so that no
// walk descends into it. That also keeps link cycles out of the recursion.
enum class Kind
{
    File,
    Folder,
    FolderLink,
    Other,
};

struct Entry
{
    std::string name;
    Kind kind = Kind::Other;
    // Set for links of all kinds; for a File it tells EncryptFileTo that following the link is
    // intended.
    bool link = false;
    // For a link this is the size of the target, not of the link itself; it stays 0 for whatever
    // is not a regular file.
    std::uint64_t size = 0;
};

// Windows counts path lengths in UTF-16 units; names that are not UTF-8 count byte by byte.
std::size_t units(std::string_view name)
{
    // The two counts differ outside ASCII: "é" is two bytes in UTF-8 but one unit, and an emoji of
    // four bytes is usually two units.
    if (auto wide = platform::toUtf16(name))
        return wide->size();
    return name.size();
}

UniqueFd openFolder(int parentFd, const char* name)
{
    return UniqueFd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// False means the listing is incomplete; entries may then already hold some names, and the walks
// discard them.
bool listFolder(int dirFd, std::vector<Entry>& entries)
{
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's dirFd stays usable for fstatat and openat. A duplicate shares its read position
    // with the original, hence the rewind before reading.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared on each round because the fstatat calls below may have set it.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Entry e;
        e.name = name;
        struct stat st
        {};
        if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that cannot be examined is kept as Other, so it is reported rather than
            // silently missing.
            entries.push_back(std::move(e));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            e.link = true;
            // A dangling link is a file that will fail to open, and so is listed.
            e.kind = Kind::File;
            struct stat target
            {};
            // This second look follows the link and decides the kind by what it points to.
            if (::fstatat(dirFd, d->d_name, &target, 0) == 0) {
                if (S_ISDIR(target.st_mode))
                    e.kind = Kind::FolderLink;
                else if (!S_ISREG(target.st_mode))
                    e.kind = Kind::Other;
                e.size = S_ISREG(target.st_mode) ? static_cast<std::uint64_t>(target.st_size) : 0;
            }
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = Kind::Folder;
        } else if (S_ISREG(st.st_mode)) {
            e.kind = Kind::File;
            e.size = static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return ok;
}

// Walks the source without writing anything and collects problems by category. One file can land
// in several lists, and a problem does not stop the walk, so the user sees them together.
struct Checker
{
    SourceCheck result;
    const std::function<void(const std::string&)>& status;

    // dstUnits: the length of the mirrored folder's disc path with its trailing backslash.
    void folder(int dirFd, std::size_t dstUnits, const std::string& plain, int depth)
    {
        std::vector<Entry> entries;
        if (depth > platform::kMaxTreeDepth || !listFolder(dirFd, entries)) {
            result.unreadable.push_back(plain);
            return;
        }
        for (const Entry& e : entries) {
            const std::size_t nameUnits = units(e.name);
            // Lengths are measured on the name as it will be stored, with the suffix added. If the
            // suffix had 4 units, a 5-unit name in a folder with dstUnits 10 would give 9 units
            // for the name and 19 for the path.
            const std::size_t mirroredUnits = nameUnits + media::kEntrySuffix.size();
            const std::size_t childUnits = dstUnits + mirroredUnits;
            const std::string child = plain + e.name;
            switch (e.kind) {
            case Kind::File:
                if (status)
                    status(child);
                // Three separate limits apply: the whole disc path and the Joliet name are
                // measured with the suffix, the plain name without it.
                if (childUnits > kMaxDiscPath || nameUnits > kMaxNameLength || mirroredUnits > kMaxJolietName)
                    result.tooLong.push_back(child);
                // A file of exactly kMaxFileSize is accepted, as it is in EncryptFileTo.
                if (e.size > kMaxFileSize)
                    result.tooBig.push_back(child);
                break;
            case Kind::Folder: {
                // A folder too deep is reported by the folder that holds it; the walk goes on below.
                if (childUnits > kMaxDiscPath)
                    result.tooLong.push_back(plain);
                else if (mirroredUnits > kMaxJolietName)
                    result.tooLong.push_back(child + "/");
                UniqueFd sub = openFolder(dirFd, e.name.c_str());
                if (!sub.valid()) {
                    result.unreadable.push_back(child + "/");
                    break;
                }
                // The extra unit is the backslash after the folder's name, which keeps dstUnits in
                // the form its children expect.
                folder(sub.get(), childUnits + 1, child + "/", depth + 1);
                break;
            }
            case Kind::FolderLink:
                result.linkedFolders.push_back(child);
                break;
            case Kind::Other:
                result.unreadable.push_back(child);
                break;
            }
        }
    }
};

// A folder that cannot be listed, or lies too deep, adds 0 instead of failing the sum. Links to
// files count with their target's size, the same figure that Mirror passes to fileDone.
std::uint64_t treeSize(int dirFd, int depth)
{
    std::vector<Entry> entries;
    if (depth > platform::kMaxTreeDepth || !listFolder(dirFd, entries))
        return 0;
    std::uint64_t total = 0;
    for (const Entry& e : entries) {
        if (e.kind == Kind::File)
            total += e.size;
        else if (e.kind == Kind::Folder)
            if (UniqueFd sub = openFolder(dirFd, e.name.c_str()); sub.valid())
                total += treeSize(sub.get(), depth + 1);
    }
    return total;
}

// Recreates the source tree under stored names and encrypts its files. It keeps pointers and a
// reference to the caller's key, IV and hooks, so it must not outlive the MirrorTree call.
struct Mirror
{
    const std::uint8_t* key;
    const std::uint8_t* iv;
    const MirrorHooks& hooks;
    MirrorResult result;

    void folder(int srcFd, int dstFd, const std::string& plain, int depth)
    {
        std::vector<Entry> entries;
        if (depth > platform::kMaxTreeDepth || !listFolder(srcFd, entries)) {
            result.foldersMade = false;
            result.failedFiles.push_back(plain);
            return;
        }
        for (const Entry& e : entries) {
            const std::string stored = media::StoredEntryName(e.name);
            const std::string child = plain + e.name;
            if (e.kind == Kind::Folder) {
                UniqueFd sub = openFolder(srcFd, e.name.c_str());
                UniqueFd made;
                // mkdirat fails if the name already exists, so a folder that was there before is
                // never reused. The new folder is then opened without following links.
                if (sub.valid() && ::mkdirat(dstFd, stored.c_str(), 0700) == 0)
                    made = openFolder(dstFd, stored.c_str());
                if (!sub.valid() || !made.valid()) {
                    result.foldersMade = false;
                    result.failedFiles.push_back(child + "/");
                    // Only this subtree is skipped; its siblings are still mirrored, and
                    // foldersMade records that the tree is incomplete.
                    continue;
                }
                folder(sub.get(), made.get(), child + "/", depth + 1);
            } else if (e.kind == Kind::File) {
                if (hooks.status)
                    hooks.status(child);
                if (!EncryptFileTo(srcFd, e.name.c_str(), e.link, dstFd, stored.c_str(), key, iv))
                    result.failedFiles.push_back(child);
                // Called after a failed file too, so that progress counted in bytes still moves
                // past it.
                if (hooks.fileDone)
                    hooks.fileDone(e.size);
            } else {
                // Links to folders and special files never reach the disc.
                result.failedFiles.push_back(child);
            }
        }
    }
};

bool readFully(int fd, std::uint8_t* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // shrunk, unreadable: the file ends as failed, never as a loop
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const std::uint8_t* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // write may accept fewer bytes than asked, so the loop continues from the first byte not
        // yet taken.
        const ssize_t n = ::write(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Encrypts exactly size bytes from src to dst. A file that shrinks meanwhile fails in readFully,
// and bytes appended to it later are ignored.
bool encryptBody(int src, int dst, std::uint64_t size, const std::uint8_t* key, const std::uint8_t* iv)
{
    // An empty file becomes an empty file, with no context opened on the device.
    if (size == 0)
        return true;
    std::uint64_t context = 0;
    if (CryptCoreOpenContext(context, iv, key) != 0)
        return false;
    SecureBuffer buffer(kEncryptionBuffer);
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        // The position passed to the device is the offset in the file. With a buffer of 65,536
        // bytes, say, a 150,000-byte file goes out as 65,536, 65,536 and 18,928 bytes at positions
        // 0, 65,536 and 131,072. Positions are 32-bit, so size must stay within that range;
        // EncryptFileTo checks it against kMaxFileSize first.
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - done, kEncryptionBuffer));
        ok = readFully(src, buffer.data(), piece) &&
             CryptCoreTransform(context, buffer.data(), piece, static_cast<std::uint32_t>(done)) == 0 &&
             writeFully(dst, buffer.data(), piece);
        done += piece;
    }
    (void)CryptCoreCloseContext(context);
    return ok;
}

} // namespace

SourceCheck CheckSourceTree(const std::string& source, const std::function<void(const std::string&)>& status)
{
    Checker checker{{}, status};
    // The chosen source may itself be a link, which is followed here; folders below it are opened
    // with O_NOFOLLOW.
    UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        checker.result.unreadable.push_back(source);
        return checker.result;
    }
    // The starting length is the disc's root path plus one backslash, so limits apply to full
    // paths on the disc rather than relative ones.
    checker.folder(root.get(), kDiscRootPath.size() + 1, "", 0);
    return checker.result;
}

std::uint64_t GetTreeSize(const std::string& folder)
{
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root.valid() ? treeSize(root.get(), 0) : 0;
}

MirrorResult MirrorTree(const std::string& source, const std::string& destination, const std::uint8_t key[32],
                        const std::uint8_t iv[32], const MirrorHooks& hooks)
{
    Mirror mirror{key, iv, hooks, {}};
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd dst;
    // The destination must not exist yet: mkdir fails on an existing one and nothing is mirrored.
    // Mode 0700 keeps other users out of the staged files.
    if (::mkdir(destination.c_str(), 0700) == 0)
        dst = UniqueFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.valid() || !dst.valid()) {
        mirror.result.foldersMade = false;
        mirror.result.failedFiles.push_back(source);
        return mirror.result;
    }
    mirror.folder(src.get(), dst.get(), "", 0);
    return mirror.result;
}

bool EncryptFileTo(int srcDirFd, const char* srcName, bool srcFollow, int dstDirFd, const char* dstName,
                   const std::uint8_t key[32], const std::uint8_t iv[32])
{
    // Non-blocking so that a pipe or device swapped in for the file cannot stall the burn.
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (srcFollow ? 0 : O_NOFOLLOW);
    UniqueFd src(::openat(srcDirFd, srcName, flags));
    struct stat st
    {};
    // Type and size are read from the open descriptor, not the path, so they describe the very
    // file that will be encrypted even if the name now points elsewhere.
    if (!src.valid() || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize)
        return false;
    // O_EXCL makes an existing target an error. That case returns before the unlink below, so a
    // file this call did not create is not removed.
    UniqueFd dst(::openat(dstDirFd, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst.valid())
        return false;
    // A delayed write error may first show up at close, so its result is part of success. release
    // gives up ownership, which keeps the UniqueFd from closing the descriptor a second time.
    const bool ok = encryptBody(src.get(), dst.get(), static_cast<std::uint64_t>(st.st_size), key, iv) &&
                    ::close(dst.release()) == 0;
    // A partly written file is removed, so a failed one does not reach the disc truncated.
    if (!ok)
        ::unlinkat(dstDirFd, dstName, 0);
    return ok;
}

std::optional<std::string> CreateStagingFolder()
{
    // The burn runs on a worker: a temporary folder that names nothing is a failed staging, told
    // to the user, never an exception that ends the program.
    std::error_code noFolder;
    const std::filesystem::path base = platform::temporaryFolder(noFolder);
    if (noFolder)
        return std::nullopt;
    std::string pattern = (base / "zxpburn-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so pattern is the real path
    // afterwards, and it creates the folder with access for the owner alone.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return pattern;
}

int DeleteTree(const std::string& path)
{
    const std::filesystem::path p(path);
    // The tree is deleted by its last name relative to its parent. The path therefore needs a
    // parent part and no trailing slash, since "a/b/" has an empty file name and a bare "b" has an
    // empty parent, which gives 47.
    UniqueFd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return 47;
    // Files that could not be deleted (44) are told apart from a folder that could not be removed
    // (48).
    switch (platform::deleteTreeNoFollow(parent.get(), p.filename().c_str())) {
    case platform::TreeDeletion::Deleted:
        return 0;
    case platform::TreeDeletion::FileNotDeleted:
        return 44;
    case platform::TreeDeletion::FolderNotRemoved:
        break;
    }
    return 48;
}

} // namespace zxp::optical
