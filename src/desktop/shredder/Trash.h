#pragma once
// The current user's trash, as the desktop's file managers keep it: the home trash
// ($XDG_DATA_HOME/Trash) and, on every other mounted local file system that is not removable media,
// $topdir/.Trash/$uid and $topdir/.Trash-$uid. Each holds files/ (the trashed items, names of any
// bytes but '/' and NUL), info/<name>.trashinfo and a directorysizes cache.
//
// Only folders that belong to the user are ever entered: a trash folder owned by another account,
// or one that is a symbolic link, is not this user's trash whatever its name says.
#include "desktop/shredder/ShredWorker.h"

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace zxp::shredder {

// The trash folders of `uid` that exist and are sound, home trash first. `mountPoints` are the
// candidate top folders (mountedTrashTops() in the program; tests give their own).
std::vector<fs::path> userTrashFolders(uid_t uid, const fs::path& homeTrash, const std::vector<fs::path>& mountPoints);

// The home trash of the environment, and the mount points of local, non-removable file systems.
fs::path homeTrashFolder();
std::vector<fs::path> mountedTrashTops();

// The items in files/ of each trash folder (not expanded).
std::vector<fs::path> trashItems(const std::vector<fs::path>& trashFolders);

// After shredding: removes the info record of every item no longer in files/, and the size cache.
// Answers how many items are left in files/ over all folders.
std::size_t tidyTrash(const std::vector<fs::path>& trashFolders);

} // namespace zxp::shredder
