#pragma once
// Putting the portable reader onto a drive and taking it off again: the room it needs, the copy
// with its progress, the drive's reader password, the padding of container drives, and the
// removal of earlier deployments. Everything runs on the calling flow's thread while the drive is
// busy; the filter, the virtual-disk library, the volume's free space and the windows are seams so
// the flows run against doubles. Nothing on a drive is ever executed, and `autorun.inf` is only
// read, to find what an earlier deployment left.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "media/drive-detector/core/DriveTable.h"
#include "media/drive-detector/core/FilterRequests.h"
#include "media/drive-detector/core/MessageCatalogue.h"

namespace zxp::rdd {

inline constexpr char kRoamProgram[] = "ZXPROAM.EXE";
inline constexpr char kRoamFolder[] = "ZXPRoam";
inline constexpr char kRoamPadFile[] = "zxproam.pad";
inline constexpr char kAutorunFile[] = "autorun.inf";
inline constexpr std::uint64_t kMediaBlockFileSize = 512;
inline constexpr std::size_t kPadPiece = 1u << 20;
inline constexpr std::size_t kPadSmallestPiece = 512;

// Texts of the failures shown with an error code.
namespace roamtext {
inline constexpr std::uint32_t FolderNotFound = 215;
inline constexpr std::uint32_t FreeSpaceUnknown = 216;
inline constexpr std::uint32_t CopyFailed = 217;
inline constexpr std::uint32_t PasswordNotSet = 218;
inline constexpr std::uint32_t PasswordNotRemoved = 219;
inline constexpr std::uint32_t Enabling = 325;
inline constexpr std::uint32_t Updating = 326;
} // namespace roamtext

struct VolumeSpace
{
    std::uint64_t cluster = 0;      // the file system's block size
    std::uint64_t freeToCaller = 0; // bytes this user may still write
};
// statvfs of the mounted volume; false when it cannot be asked.
bool QueryVolumeSpace(const std::filesystem::path& root, VolumeSpace& space);

// Progress in thousandths, exact for any 64-bit byte counts.
unsigned perMille(std::uint64_t done, std::uint64_t total);

struct DeploymentSeams
{
    // `<install>/RoamFiles`; empty when the install folder is unknown.
    std::function<std::filesystem::path()> sourceFolder;
    std::function<bool(const std::filesystem::path& root, VolumeSpace& space)> volumeSpace;
    std::function<std::uint32_t(char letter, bool set, bool readerInSubfolder, std::optional<PasswordDigest20> digest,
                                std::uint8_t attemptLimit)>
        applyPassword;
    std::function<std::uint32_t(DriveEntry& entry, const std::uint8_t* digest, bool enable, std::uint32_t limit)>
        setContainerPassword;
    std::function<std::uint32_t(char letter, std::uint32_t disk, DriveBlock& block)> readBlock;
    // The windows: a failure with its text and code, a message, a question answered by a button.
    std::function<void(std::uint32_t text, std::uint32_t code, const DriveEntry& entry)> showError;
    std::function<std::uint32_t(Message message, const DriveEntry& entry, const MessageValues& values)> showMessage;
    // The modeless progress window: opened with its text, moved in thousandths, closed.
    std::function<bool(std::uint32_t text)> openProgress;
    std::function<void(unsigned perMille)> setProgress;
    std::function<void()> closeProgress;
};
// The real filter, library and volume; the windows left empty (nothing shown).
DeploymentSeams defaultDeploymentSeams();

// The reader sits in `ZXPRoam` at the root rather than at the root itself.
bool ReaderInSubfolder(const std::filesystem::path& root);

bool GetZentroxRoamFolder(const DriveEntry& entry, const DeploymentSeams& seams, std::filesystem::path& folder);
// The reader and the media block file, each rounded up to whole clusters.
bool CalculateZxpRoamFileSizeBasedOnDestination(const std::filesystem::path& source, std::uint64_t cluster,
                                                std::uint64_t& bytes);
bool CheckRoamSpace(const DriveEntry& entry, const std::filesystem::path& root, const DeploymentSeams& seams,
                    std::uint64_t& needed);
bool SufficientDiskSpaceForFileMode(const DriveEntry& entry, const std::filesystem::path& root,
                                    const DeploymentSeams& seams, bool withReader, unsigned extraClusters);

// Copies the reader; `progress` is told the bytes of each piece.
bool CopyZxpRoamFiles(const std::filesystem::path& source, const std::filesystem::path& root, bool intoSubfolder,
                      const std::function<void(std::uint64_t)>& progress);
bool CopyZentroxRoamFiles(const DriveEntry& entry, const std::filesystem::path& root, bool intoSubfolder,
                          const DeploymentSeams& seams, const std::function<void(std::uint64_t)>& progress);
bool SetZentroxRoamPassword(DriveEntry& entry, bool intoSubfolder, PasswordDigest20 digest, std::uint8_t attemptLimit,
                            const DeploymentSeams& seams);
// Deploys the reader and sets its password; `text` is the progress window's (enabling or updating).
bool SetupZentroxRoam(DriveEntry& entry, const std::filesystem::path& root, PasswordDigest20 digest,
                      std::uint8_t attemptLimit, std::uint32_t text, const DeploymentSeams& seams);
// Fills the free space with `zxproam.pad` in 1 MiB writes halving down to 512 bytes.
bool FillPaddingFile(const std::filesystem::path& root, const std::function<void(std::uint64_t)>& progress);

bool RemoveRoamPassword(DriveEntry& entry, bool intoSubfolder, const DeploymentSeams& seams);
bool RemoveRoam(DriveEntry& entry, const std::filesystem::path& root, const DeploymentSeams& seams);
// Removes what a deployment placed: the reader and the files `autorun.inf` lists, each only when
// its name stays inside the deployment folder (relative, no `..`, no drive, no link on the way)
// and is a plain file. True only when the deployment folder itself could be removed.
bool RemoveRoamFiles(const std::filesystem::path& root, bool intoSubfolder);
// Whether a list entry of `autorun.inf` may be removed, as its path parts below the folder.
std::optional<std::vector<std::string>> ConfinedName(std::u16string_view name);

// True when the user agreed to replace the deployed reader, which is asked only when its version is
// lower than the installed one's (never when it is the same or newer, or cannot be read).
bool IsRoamOutOfDate(const DriveEntry& entry, const std::filesystem::path& root, const DeploymentSeams& seams);

} // namespace zxp::rdd
