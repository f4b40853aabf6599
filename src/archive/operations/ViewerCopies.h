#pragma once
// The read-only copies a member is opened from in its associated program. They hold plaintext, so
// they live only in a 0700 folder of this process under the session runtime place, go when the
// archive closes and the program exits, and the folders of processes that ended without tidying go
// at the next start.
#include "archive/engine/ArchiveEngine.h"

#include <filesystem>
#include <optional>

namespace zxp::archive::ops {

class ViewerCopies
{
public:
    ViewerCopies() = default;
    ~ViewerCopies() { removeAll(); }
    ViewerCopies(const ViewerCopies&) = delete;
    ViewerCopies& operator=(const ViewerCopies&) = delete;

    // Removes the copy folders of processes that no longer run.
    static void removeStale();

    // Extracts member `index` (its key context set) through the engine's checked extraction as a
    // 0400 file below this process's folder; a copy of the same member made before is replaced.
    // nullopt when the name is refused or the extraction fails: nothing then stays behind.
    std::optional<std::filesystem::path> place(ArchiveEngine& engine, std::size_t index);

    // This process's private folder, made 0700 when it is not there yet; nullopt when it cannot be.
    std::optional<std::filesystem::path> folder();
    // A new, empty 0700 folder inside it for one use (a drag of members out of the window).
    std::optional<std::filesystem::path> newSubfolder();

    // The folder and every copy in it.
    void removeAll();

    static std::filesystem::path folderOf(int pid);

private:
    std::optional<std::filesystem::path> m_folder;
    unsigned m_subfolders = 0;
};

} // namespace zxp::archive::ops
