#pragma once
// The folder-encryption filter interface: what the suite's programs use to talk to the folder
// filter (register around work on protected folders, tell it about changed paths, ask a drive's
// access state) and to reason about protected folders, which hold the marker file `zxkpdir.info`.
//
// Paths are the caller's UTF-16 paths with '/' between components. Tree walks never follow a
// symbolic link: a link is neither searched through nor deleted through; deletion unlinks the
// link itself. The places that may not be protected (documents, desktop, the profiles root, the
// program and system folders) are this system's counterparts of the Windows folders.
#include "common/codes/FrontEndCodes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace zxp::maf::folder {

namespace code {
inline constexpr std::uint32_t CannotOpen = 0xC0230001; // also: a path with no drive letter or too long
inline constexpr std::uint32_t NotProtected = 0xC0230002;
inline constexpr std::uint32_t FileNotDeleted = 0xC0230003;
inline constexpr std::uint32_t FolderNotRemoved = 0xC0230004;
inline constexpr std::uint32_t ChildProtected = 0xC0230005;
inline constexpr std::uint32_t ParentProtected = 0xC0230006;
inline constexpr std::uint32_t DriveRoot = 0xC0230007;
inline constexpr std::uint32_t RoamingProfile = 0xC0230008;
inline constexpr std::uint32_t ProfilesRoot = 0xC0230009;
inline constexpr std::uint32_t ProgramFolder = 0xC023000A;
inline constexpr std::uint32_t SystemFolder = 0xC023000B;
inline constexpr std::uint32_t DesktopItself = 0xC023000C;
inline constexpr std::uint32_t AlreadyProtected = 0xC023000D;
inline constexpr std::uint32_t BufferTooSmall = 0xC023000E;
inline constexpr std::uint32_t SystemFileExtension = 0x8023000F;
inline constexpr std::uint32_t SystemFileName = 0x80230010;
inline constexpr std::uint32_t MarkerUnreadable = 0xC0230011;
inline constexpr std::uint32_t DocumentsItself = 0xC0230012;
inline constexpr std::uint32_t DriveQueryFailed = 0xC0230013;
inline constexpr std::uint32_t MarkerNotWritten = 0xC0230018;
inline constexpr std::uint32_t FileInUse = 0xC023001C;
inline constexpr std::uint32_t NoFilter = 0xC023001F;
inline constexpr std::uint32_t NotAFolder = 0xC0230022;
} // namespace code

// Flags of ZxpFldr_IsFolderEncryptable.
inline constexpr std::uint32_t kCheckChildren = 0x1;
inline constexpr std::uint32_t kCheckParents = 0x2;
inline constexpr std::uint32_t kCheckSystemFiles = 0x4;
inline constexpr std::uint32_t kAllowUnderProfiles = 0x8;

// The smallest root buffer ZxpFldr_GetProtectedRoot takes, in characters.
inline constexpr std::uint32_t kMinRootBuffer = 260;

// The folders that may not be protected, or only below them.
struct FolderPlaces
{
    std::filesystem::path documents;
    std::filesystem::path desktop;
    std::filesystem::path profilesRoot; // the folder that holds every user's home
    std::vector<std::filesystem::path> programFolders;
    std::vector<std::filesystem::path> systemFolders;
    int profileType = 0; // 1 temporary, 2 roaming; homes here are local
};
// From the environment: XDG_DOCUMENTS_DIR and XDG_DESKTOP_DIR (else Documents and Desktop in the
// home folder), the home folder's parent, /usr and /opt, and the system's own folders.
FolderPlaces defaultFolderPlaces();

// What the folder functions take from other layers; tests replace any of them.
struct FolderSeams
{
    std::function<FolderPlaces()> places;
    // 0 when the token holds the key (Zxp_FindEncryptionKey).
    std::function<std::uint32_t(std::uint32_t serial, std::uint32_t keyId, std::uint16_t keySubId)> findKey;
    // 0 when policy lets the token's user delete protected folders (Zxp_CanDeleteEncryptedFolders).
    std::function<std::uint32_t(std::uint32_t serial)> canDeleteProtected;
    std::function<bool()> isAdministrator;
};
void setFolderSeamsForTesting(FolderSeams seams);

// The process's references to the filter device (for tests).
int filterReferences();

} // namespace zxp::maf::folder
