/*
 * Deletes a folder tree without following links, and tells whether some process has a given file
 * open. Deletion works from open folder descriptors and single names rather than full paths:
 * deleteBelow lists a folder through namesIn, removes its entries, calling itself for subfolders,
 * and removes the emptied folder last. The first failure ends the whole deletion, and what was
 * removed by then stays removed.
 */
#include "platform/sys/FileTree.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/sys/UniqueFd.h"

namespace zxp::platform {
namespace {

bool isDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The names in a folder, read whole before anything is removed: removing entries while a directory
// stream is open may make some file systems skip others.
bool namesIn(int folderFd, std::vector<std::string>& names)
{
    // fdopendir takes over its descriptor and closedir closes it, so the stream gets a duplicate
    // and the caller keeps folderFd. Both share one read position, hence the rewind.
    const int duplicate = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return false;
    DIR* dir = ::fdopendir(duplicate);
    if (dir == nullptr) {
        ::close(duplicate);
        return false;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (!isDotOrDotDot(e->d_name))
            names.emplace_back(e->d_name);
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

TreeDeletion deleteBelow(int parentFd, const char* name, const TreeDeletionOptions& options, int depth)
{
    // Each level keeps its folder open while it works on the ones below, so the limit bounds open
    // descriptors as well as recursion.
    if (depth > kMaxTreeDepth)
        return TreeDeletion::FolderNotRemoved;
    // O_NOFOLLOW with O_DIRECTORY: a link put in the folder's place fails here instead of being entered.
    UniqueFd folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return TreeDeletion::FolderNotRemoved;
    std::vector<std::string> names;
    if (!namesIn(folder.get(), names))
        return TreeDeletion::FolderNotRemoved;
    for (const std::string& child : names) {
        struct stat st
        {};
        // A link is seen as a link, so it is removed itself and its target is left alone, even
        // when that is a folder.
        if (::fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // gone already
            return TreeDeletion::FileNotDeleted;
        }
        if (S_ISDIR(st.st_mode)) {
            if (options.beforeEnteringFolder)
                options.beforeEnteringFolder(folder.get(), child.c_str());
            if (const TreeDeletion result = deleteBelow(folder.get(), child.c_str(), options, depth + 1);
                result != TreeDeletion::Deleted)
                return result;
            continue;
        }
        const bool removed = options.removeEntry ? options.removeEntry(folder.get(), child.c_str(), st)
                                                 : ::unlinkat(folder.get(), child.c_str(), 0) == 0;
        if (!removed)
            return TreeDeletion::FileNotDeleted;
    }
    folder.reset();
    // This fails if the folder has gained an entry since it was listed.
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? TreeDeletion::Deleted : TreeDeletion::FolderNotRemoved;
}

} // namespace

TreeDeletion deleteTreeNoFollow(int parentFd, const char* name, const TreeDeletionOptions& options)
{
    return deleteBelow(parentFd, name, options, 0);
}

bool fileIsOpenInAnyProcess(const std::filesystem::path& file)
{
    namespace fs = std::filesystem;
    struct stat target
    {};
    // Device and inode together identify a file, so one opened under another name or hard link is
    // found too. A file that cannot be looked up counts as not open.
    if (::stat(file.c_str(), &target) != 0)
        return false;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        // Only the all-digit names in /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdEc;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
            struct stat st
            {};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
                return true;
        }
    }
    return false;
}

} // namespace zxp::platform
