#pragma once
// The open handler of encrypted files (what a double-click on a .zxp file runs): decrypts the file
// next to itself and offers to delete the encrypted file. A file opened straight from a mail
// program's or browser's temporary folder is instead decrypted into a private copy, shown with the
// desktop's viewer and removed when the viewer is done with it.
//
// Private copies live in <session runtime>/open/<random>/ (folders 0700, the copy read-only), so
// plaintext is kept in the session's own memory-backed folder, never beside the attachment, and
// goes with the session at the latest. Each copy folder names its owner process; a copy whose
// owner has gone (killed, crashed) is removed by the next open handler that starts.
#include "desktop/shell/ShellHelpers.h"

#include <chrono>
#include <functional>

namespace zxp::shell {

struct OpenOptions
{
    // Shows the copy and returns when its opener has ended; false when none could be started.
    // Default: the desktop's opener (xdg-open).
    std::function<bool(const fs::path& file)> viewer;
    // How long the copy stays after the opener ended and no process holds it open any more: a
    // viewer that the opener hands the file to may take a moment to open it.
    std::chrono::milliseconds linger = std::chrono::seconds(60);
    std::chrono::milliseconds poll = std::chrono::milliseconds(500);
    // Folders that count as temporary (besides the mail program's secure folders the front end
    // knows); empty: the system's temporary folders and the user's cache folder.
    std::vector<fs::path> temporaryFolders;
};

// True when the file was decrypted. Every other end but a refused header, a cancelled password and
// a skipped name conflict has told the user so in a box.
bool ZXPOpenFileHandlerW(WindowHandle owner, const fs::path& path, const OpenOptions& options = {});

// True when the path lies in a folder where attachments and downloads are opened from.
bool isTemporaryOpenLocation(const fs::path& path, const std::vector<fs::path>& folders);
std::vector<fs::path> defaultTemporaryFolders();

// <session runtime>/open
fs::path privateCopiesRoot();
// Removes the copy folders whose owner process has ended; returns how many went.
std::size_t cleanStaleCopies();

// Asks the waits of a running open handler to end at once (signal handlers of the host call it).
void requestOpenHandlerStop();

} // namespace zxp::shell
