#pragma once
// Setting a drive up for encryption and its later life: file mode (the hidden encryption folder,
// optionally the portable reader with its password, then the decrypted view), full disk (the block
// written, the service converting in the background), pausing, resuming and decrypting, the end of
// a conversion and removing encryption. Each flow runs on the worker with the drive's entry as a
// copy the caller writes back; the token, the service, the filter, the volume and every window are
// seams, so the flows run against doubles and against the real clients alike.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "media/drive-detector/core/DriveDiscovery.h"
#include "media/drive-detector/core/DriveEvaluation.h"
#include "media/drive-detector/core/RoamDeployment.h"
#include "media/drive-detector/core/VolumeOperations.h"

namespace zxp::rdd {

// Block flags the flows set beyond the filter's own.
inline constexpr std::uint32_t BLOCK_FULL_DISK_REQUEST = 0x20000000;
inline constexpr std::uint32_t kFullDiskSetUpFlags = BLOCK_FULL_DISK_REQUEST | BLOCK_CONVERTING | 0x1;

// Texts of the flows' error reports.
namespace flowtext {
inline constexpr std::uint32_t RoamCaption = 334;
inline constexpr std::uint32_t ConversionBlockNotWritten = 315;
inline constexpr std::uint32_t RemoveFailed = 316;
inline constexpr std::uint32_t ResumeFailed = 317;
inline constexpr std::uint32_t PauseFailed = 318;
inline constexpr std::uint32_t EncryptionNotStarted = 319;
inline constexpr std::uint32_t BlockNotWritten = 320;
inline constexpr std::uint32_t FolderNotCreated = 321;
inline constexpr std::uint32_t BlockNotBuilt = 322;
inline constexpr std::uint32_t DecryptionNotStarted = 323;
inline constexpr std::uint32_t DecryptBlockNotWritten = 333;
inline constexpr std::uint32_t FormatQuestion = 362;
inline constexpr std::uint32_t FormatHeading = 363;
inline constexpr std::uint32_t FormatFailed = 364;
} // namespace flowtext

// The paused-drive dialog's buttons.
namespace pausebtn {
inline constexpr std::uint32_t Pause = 111;
inline constexpr std::uint32_t Resume = 1039;
inline constexpr std::uint32_t Decrypt = 1040;
} // namespace pausebtn

// The chooser of a portable-reader password: OK (1) with the digest and the limit, Cancel (2), or
// -1 when it could not be shown.
using RoamPasswordChooser = std::function<int(const DriveEntry& entry, std::uint8_t policyMaximum,
                                              std::array<std::uint8_t, 20>& digest, std::uint8_t& limit)>;

struct SetupSeams
{
    DriveSeams* drive = nullptr;       // block writes, raw access, unlock and key lookup
    DeploymentSeams* deploy = nullptr; // the reader, its password and the windows of both
    // Where the drive's volume is mounted; empty when it is not.
    std::function<std::filesystem::path(char letter)> root;
    // The key chosen on the logged-in token: 0 with its slot, else the flow ends quietly.
    std::function<std::uint32_t(std::uint8_t& slot)> chooseKey;
    std::function<std::uint32_t(bool fullDisk, std::uint8_t slot, DriveBlock& block)> buildBlock;
    // The policy lets drives carry the portable reader.
    std::function<bool()> readerAllowed;
    std::function<std::uint8_t()> policyAttemptLimit;
    RoamPasswordChooser choosePassword;
    // An error report with its heading already filled in.
    std::function<void(const std::u16string& heading, std::uint32_t status, const DriveEntry& entry)> report;
    // The service's conversion of a removable disk.
    std::function<std::uint32_t(std::uint32_t disk)> encryptDisk;
    std::function<std::uint32_t(std::uint32_t disk)> decryptDisk;
    std::function<std::uint32_t(std::uint32_t disk)> pauseDisk;
    std::function<std::uint32_t(std::uint32_t disk)> resumeDisk;
    std::function<bool(const DriveEntry& entry)> diskTakesFullDisk; // the service does not refuse the disk
    std::function<bool(const DriveEntry& entry)> writeProtected;
    // The volume leaves its mount before the whole disk is converted.
    std::function<std::uint32_t(const DriveEntry& entry)> dismountVolume;
    // The file-mode drive's decrypted view over its root.
    std::function<void(const DriveEntry& entry)> openView;
    // 0, or 0xC02B002E while a file in the view is open.
    std::function<std::uint32_t(const DriveEntry& entry)> closeView;
    // The desktop learns the drive changed (its mount may have come or gone).
    std::function<void(const DriveEntry& entry)> driveChanged;
    // Timer 1 polls the conversion.
    std::function<void()> startProgressTimer;
    // The main window shown with the drive selected and its details read again.
    std::function<void(char letter)> showDrive;
    std::function<void(const DriveEntry& entry)> availableBalloon;
    std::function<void(char letter)> clearBalloon;
    std::function<TokenFacts()> token;
    std::function<bool()> login;
    // The drive identified and classified afresh.
    std::function<void(DriveEntry& entry)> reclassify;
    RemovalProgress removal;
    // Asks whether to format the drive now; true when the user agreed.
    std::function<bool(const DriveEntry& entry)> confirmFormat;
    // Formats the drive's volume as FAT with `label`: 0 or the failure.
    std::function<std::uint32_t(const DriveEntry& entry, const std::u16string& label)> formatVolume;
    // The row of the drive is to be shown again.
    std::function<void(char letter)> rowChanged;
};

// The heading of an error report: the text with the drive's letter (and label) filled in.
std::u16string flowHeading(std::uint32_t text, const DriveEntry& entry);

// Arrival decisions and the user's "Encrypt": true when the set-up ran to its end.
bool SetUpDriveEncryption(DriveEntry& entry, bool fullDisk, std::uint32_t dirtyFlag, SetupSeams& seams);
bool SetupFullDiskEncryption(DriveEntry& entry, std::uint32_t dirtyFlag, SetupSeams& seams);
// `digest` null: no portable reader.
bool SetupFileEncryption(DriveEntry& entry, const std::array<std::uint8_t, 20>* digest, std::uint8_t attemptLimit,
                         SetupSeams& seams);

// The paused-drive question's Resume or Decrypt on arrival (`decrypt` for Decrypt).
void ResumeOrDecrypt(DriveEntry& entry, bool decrypt, SetupSeams& seams);
// True when the decryption started.
bool StartDecryption(DriveEntry& entry, SetupSeams& seams);
// The poll saw the conversion complete (kind 3) or fail (kind 5, its answer in `pollStatus` and
// `pollDetail`).
void ConversionEnded(DriveEntry& entry, SetupSeams& seams);
void PauseConversion(DriveEntry& entry, SetupSeams& seams);
void DecryptDrive(DriveEntry& entry, SetupSeams& seams);
void RemoveEncryption(DriveEntry& entry, SetupSeams& seams);

} // namespace zxp::rdd
