#pragma once
// Whole-tree work on folders that other processes may change while it runs: every step goes through
// a descriptor of the folder it is in, and no step ever follows a symbolic link, so a folder swapped
// for a link half-way is never entered and what the link leads to is never touched.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace zxp::platform {

enum class TreeDeletion
{
    Deleted,
    FileNotDeleted,   // an entry that is not a folder could not be removed
    FolderNotRemoved, // a folder could not be opened, read or removed (or is deeper than kMaxTreeDepth)
};

// Folders deeper than this below the one named are not walked: each level holds two descriptors.
inline constexpr int kMaxTreeDepth = 128;

struct TreeDeletionOptions
{
    // Removes one entry that is not a folder (a link is handed over as the link); by default it is
    // unlinked. Answers whether it is gone.
    std::function<bool(int folderFd, const char* name, const struct stat& entry)> removeEntry;
    // Tests: called after an entry was seen to be a folder and before it is opened.
    std::function<void(int folderFd, const char* name)> beforeEnteringFolder;
};

// Deletes the folder `name` in the open folder parentFd with everything below it, depth first. The
// folder itself must be a folder (not a link to one). Stops at the first entry it cannot remove.
TreeDeletion deleteTreeNoFollow(int parentFd, const char* name, const TreeDeletionOptions& options = {});

// Whether any process this one may look into has the file (the same inode on the same device) open.
bool fileIsOpenInAnyProcess(const std::filesystem::path& file);

} // namespace zxp::platform
