#pragma once
// The decrypted view of a file-mode drive: FUSE mounted over the drive's own mount point, so the
// drive keeps its path, with the stored tree reached through a descriptor of the root opened
// before the mount. Everything new goes encrypted into the drive's `zxpenc` tree, in the media
// format the portable reader reads: every name there carries ".zxpext" and bodies are the media
// body cipher under the drive's data key, with no header. The root shows that tree merged with the
// root's plain entries, which stay plain, as does everything inside a plain folder. The names the
// suite keeps at a drive's root pass through unencrypted and are left out of listings. Symbolic
// links are never followed. A rename between the plain and the encrypted part answers EXDEV, so
// programs copy, and the copy is encrypted (or decrypted) on its way.
#include "services/folderfilter/overlay/FusePlumbing.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace zxp::folderfilter::overlay {

// The names the suite keeps at a drive's root (compared without regard to case).
bool isDriveSuiteName(std::string_view name);

class DriveView
{
public:
    // Mounts the view over `root`. dataKey: the drive's 32-byte data key; iv: the first 16 bytes
    // of its data IV. nullptr with `error` set (an errno value) when `root` is no folder, is
    // already served, or the mount failed.
    static std::unique_ptr<DriveView> mount(const std::filesystem::path& root,
                                            std::span<const std::uint8_t, 32> dataKey,
                                            std::span<const std::uint8_t, 16> iv, int& error);
    ~DriveView(); // unmounts (lazily when files are still open); the key is wiped
    DriveView(const DriveView&) = delete;
    DriveView& operator=(const DriveView&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Whether the mount was taken away from outside (its serving ended).
    bool ended() const;
    // The drive as stored, for work below the mount (a descriptor opened with O_PATH).
    int storedRoot() const;

    struct Impl;

private:
    DriveView() = default;
    std::filesystem::path m_root;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zxp::folderfilter::overlay
