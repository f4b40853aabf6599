#pragma once
// The one test of whether a folder is an encrypted folder, for every program of the suite that
// shows or treats folders differently for it (the folder interface, the front end's question, the
// file manager's emblem, the Shredder): the marker file is there, directly in the folder, by its
// exact name, and is no symbolic link (the overlay never serves a folder whose marker is a link).
//
// A copy made through the overlay carries no marker, since the overlay never lists it; so a plain
// copy of an encrypted folder, which holds plaintext, is a plain folder by this test.
#include "clients/folderfilter/FilterProtocol.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

namespace zxp::folderfilter {

inline bool holdsFolderMarker(const std::filesystem::path& folder)
{
    struct stat st
    {};
    return ::lstat((folder / kFolderMarkerName).c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// The same for a folder open as `folderFd`.
inline bool holdsFolderMarkerAt(int folderFd)
{
    struct stat st
    {};
    return ::fstatat(folderFd, kFolderMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
}

} // namespace zxp::folderfilter
