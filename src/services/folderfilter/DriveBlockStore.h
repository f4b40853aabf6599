#pragma once
// Where a drive keeps its 252-byte block: a read-only file at the drive's root, followed by a
// CRC-32 so that a damaged block is told apart from a missing one (a damaged block read as
// "none" would invite setting the drive up again over its encrypted data).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "clients/folderfilter/FilterProtocol.h"

namespace zxp::folderfilter {

inline constexpr const char* kDriveBlockFile = "zxpdblk.dat";
inline constexpr const char* kEncryptedDiskMarker = ".zxkdisk";

enum class BlockRead
{
    Present,
    Absent,
    Corrupt,
    Unreadable,
};

BlockRead readDriveBlock(const std::filesystem::path& root, DriveBlock& block);
// 0 or a Windows error.
std::uint32_t writeDriveBlock(const std::filesystem::path& root, const DriveBlock& block);
std::uint32_t removeDriveBlock(const std::filesystem::path& root);

} // namespace zxp::folderfilter
