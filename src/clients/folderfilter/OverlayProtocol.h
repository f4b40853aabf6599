#pragma once
// The requests of the per-user overlay daemon `zxpfolderd`, over a socket of the session runtime
// place that only the user can open. Payloads are UTF-8 paths, two paths split by a zero byte.
// Answers: 0, or an errno value.
#include <cstdint>
#include <filesystem>

namespace zxp::folderfilter::overlay {

inline constexpr char kOverlaySocketName[] = "zxpfolderd.sock";
inline constexpr char kOverlayProgram[] = "zxpfolderd";
inline constexpr char16_t kEncryptedFoldersKey[] = u"Software\\Zentrox\\Client\\EncryptedFolders";

inline constexpr std::uint32_t OVERLAY_PROTECT = 1; // mount a marked folder; answers once it is served
inline constexpr std::uint32_t OVERLAY_REMOVE = 2;  // unmount and forget
inline constexpr std::uint32_t OVERLAY_RENAME = 3;  // old, new: the mount moves
inline constexpr std::uint32_t OVERLAY_SHRED = 4;   // shred the stored file behind a path in a served folder
inline constexpr std::uint32_t OVERLAY_SERVES = 5;  // 0 when the folder is served
// A file-mode drive's root, then its 32-byte data key and the first 16 bytes of its data IV: its
// decrypted view is mounted over the root (0 as well when it already is).
inline constexpr std::uint32_t OVERLAY_OPEN_DRIVE = 6;
inline constexpr std::uint32_t OVERLAY_CLOSE_DRIVE = 7;  // a drive's root: its view goes (lock-again, removal)
inline constexpr std::uint32_t OVERLAY_CLOSE_DRIVES = 8; // every drive's view goes (logout)

std::filesystem::path overlaySocketPath();

} // namespace zxp::folderfilter::overlay
