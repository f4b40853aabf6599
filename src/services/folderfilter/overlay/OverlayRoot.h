#pragma once
// One protected folder served by the overlay: FUSE mounted over the folder itself, so every
// program keeps its path, with the stored files reached through a descriptor of the folder opened
// before the mount. What a process sees is decided when it opens a file:
//   - the key on a logged-in token of the user: plaintext, encrypted on the way to the disk;
//   - no key, marker hide flag set: the folder lists empty;
//   - no key otherwise: names are listed and opens are refused, never raw ciphertext under a
//     plaintext name that a program could save over.
// The marker and the atomic writer's temporary files for it pass through as they are when named,
// but are never listed, so a copy made through the mount carries no marker; the marker
// cannot be deleted, renamed away or cut through the mount. Symbolic links are shown as links and
// never followed by the overlay. No `allow_other`: other users are refused at the folder.
#include "services/folderfilter/overlay/OverlayKeys.h"
#include "services/folderfilter/overlay/StoredFile.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace zxp::folderfilter::overlay {

// Status codes of the overlay's calls: 0, or the folder facility's codes.
inline constexpr std::uint32_t kOverlayOk = 0;

class OverlayRoot
{
public:
    // Mounts the folder; nullptr with `error` set (an errno value) when the folder is not one
    // (no marker, a link, not a folder) or the mount failed.
    static std::unique_ptr<OverlayRoot> mount(const std::filesystem::path& folder, OverlayKeys& keys, int& error);
    ~OverlayRoot(); // unmounts (lazily when files are still open) and stops serving
    OverlayRoot(const OverlayRoot&) = delete;
    OverlayRoot& operator=(const OverlayRoot&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    // The folder as stored, for work below the mount (a descriptor opened with O_PATH).
    int storedFolder() const { return m_rootFd; }

    // The token's state changed (login, logout, key-file or keys changed): open handles stop
    // serving plaintext, cached pages and names are dropped, and the key is looked for again.
    void keyStateChanged();
    bool keyAvailable() const;

    // Shreds a stored file below the folder (`relative` without a leading '/') with the
    // secure-delete engine, which refuses FUSE file systems. 0, or an errno value.
    int shred(const std::string& relative);

    struct Impl;

private:
    OverlayRoot() = default;
    std::filesystem::path m_folder;
    int m_rootFd = -1;
    std::unique_ptr<Impl> m_impl;
};

// A name that passes through unencrypted: the marker (any case) or the atomic writer's temporary
// file for it (".zxkpdir.info.XXXXXX"), directly in the root (`path` as FUSE gives it, "/name").
bool isMarkerPath(const char* path);
bool isMarkerTempPath(const char* path);

} // namespace zxp::folderfilter::overlay
