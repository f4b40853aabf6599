#pragma once
// The small operations the set-up flows run on a drive's volume, by the folder the drive-slot
// table gives its letter: the write-protection test, the hidden encryption folder of file mode and
// its removal, discarding a full-disk drive's block, copying and deleting with progress. Every
// step below the root goes through descriptors without following links, since the medium's
// contents are not the user's to trust.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "media/drive-detector/core/DriveDiscovery.h"

namespace zxp::rdd {

inline constexpr char kEncryptionFolder[] = "zxpenc";
inline constexpr char kHiddenMarker[] = ".hidden";
inline constexpr std::size_t kCopyPiece = 256 * 1024;

// 0, 0xC02B003A (the mount or the device below it is read only), 0xC02B0030 (the mount cannot be
// asked) or 0xC02B0005 (the volume is not there).
std::uint32_t TestWritable(const std::filesystem::path& root);

// 0 or 0xC02B0013 (missing); an existing folder is made hidden and system where the file system
// has those attributes (FAT).
std::uint32_t CheckEncryptionFolder(const std::filesystem::path& root);
// 0, 0xC02B0013 (not created) or 0xC02B0014 (attributes not set); writes `.hidden` too.
std::uint32_t ZXPRDD_CreateDriveEncryptionFolder(const std::filesystem::path& root);

// Counts the files and folders below `path` (and the folder itself); 0 or 0xC02B0031.
std::uint32_t CountFolderTree(const std::filesystem::path& path, std::uint64_t& count);
// Deletes the folder with everything in it, calling `step` per removed entry: 0, 0xC02B002E (a
// file is open in some process; what is left stays), 0xC02B002D or 0xC02B0032.
std::uint32_t DeleteFolderTree(const std::filesystem::path& path, const std::function<void()>& step = {});

// Copies in pieces of 256 KiB, `progress` told the bytes of each piece; the target is made anew
// (never through a link) and synced. False on any failure, a partial target left for the caller.
bool CopyFileWithProgress(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t& size,
                          const std::function<void(std::uint64_t piece)>& progress = {});

// The progress window of a removal: opened with the number of steps, stepped, closed.
struct RemovalProgress
{
    std::function<bool(std::uint64_t steps, char letter)> open; // false: it could not be shown
    std::function<void()> step;
    std::function<void()> close;
};

// Removes file-mode encryption from a drive: the encryption folder and marker go and the block is
// written back marked for removal; raw access is withdrawn on every path. 0xC02B0033 when the
// drive is not in file mode, else the first failing step's code.
std::uint32_t RemoveFileEncryption(DriveEntry& entry, const std::filesystem::path& root, DriveSeams& seams,
                                   const RemovalProgress& progress);
// Full-disk drives only (kinds 3 and 4): the block marked discarded and written.
bool DiscardFullDiskBlock(DriveEntry& entry, DriveSeams& seams);

} // namespace zxp::rdd
