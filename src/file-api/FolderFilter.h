#pragma once
// The folder-encryption filter interface: what the suite's programs use to talk to the folder
// filter (register around work on protected folders, tell it about changed paths, ask a drive's
// access state) and to reason about protected folders, which hold the marker file `zxkpdir.info`.
//
// Paths are the caller's UTF-16 paths with '/' between components. Tree walks never follow a
// symbolic link: a link is neither searched through nor deleted through; deletion unlinks the
// link itself. The places that may not be protected (documents, desktop, the profiles root, the
// program and system folders) are this system's counterparts of the Windows folders.
#include "base/codes/FolderCodes.h"
#include "base/codes/FrontEndCodes.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace zxp::maf::folder {

namespace code = codes::folder;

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
