#pragma once
// The detector's client of the folder filter's removable-drive requests: one call per request,
// each with the filter's exact buffer, each answering 0 or a code of facility 0x02B. The filter
// handle is held process-wide from start-up to exit and shared by the window thread and the
// worker; every request is one synchronous device call on a buffer of the caller's own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::rdd {

using folderfilter::DriveBlock;
using KeyCheckValue = std::array<std::uint8_t, 8>;
using PasswordDigest20 = std::span<const std::uint8_t, 20>;

// False when the filter is not there (start-up then shows text 208 and ends).
bool OpenFolderFilterDevice();
void CloseFolderFilterDevice();
bool FolderFilterDeviceOpen();
// The process's hand-over and command 3 at start, command 4 at exit; results are not read.
void AnnounceProcess();
void WithdrawProcess();

// The filter's Windows error as the detector reports it: 0xC02B1003-1006 for the medium and
// password errors, any other with bit 29 set.
std::uint32_t mapFilterError(std::uint32_t windowsError);

std::uint32_t ZXKFS_ReadRemovableDriveBlock(char letter, std::uint32_t disk, DriveBlock& block);
std::uint32_t ZXKFS_WriteRemovableDriveBlock(char letter, std::uint32_t disk, const DriveBlock& block);
// Succeeds only when the whole 512-byte answer comes back.
std::uint32_t QueryFilterPolicy(std::uint32_t& word);
std::uint32_t SetDiskAccessOverride(std::uint32_t disk, bool on);
// While the override is on: the whole disk, read-only, as a descriptor of the caller's own (the
// filter opens it, since nothing else in the session may). Not valid otherwise.
platform::UniqueFd OpenOverriddenDisk(std::uint32_t disk);
// Without a digest the drive is locked again.
std::uint32_t UnlockWithRoamPassword(char letter, bool readerInSubfolder, std::optional<PasswordDigest20> digest);
// The value becomes the caller's transform of it under the block's key.
std::uint32_t TransformKeyCheck(const DriveBlock& block, KeyCheckValue& value);
std::uint32_t ZXKFS_ApplyPasswordToDrive(char letter, bool set, bool readerInSubfolder,
                                         std::optional<PasswordDigest20> digest, std::uint8_t attemptLimit);
std::uint32_t QueryRoamPasswordState(char letter, bool readerInSubfolder, std::uint8_t& limit,
                                     std::uint8_t& attemptsLeft);
std::uint32_t SetDriveExcluded(char letter, std::uint32_t disk, bool excluded);
std::uint32_t PrepareFullDiskBlock(DriveBlock& block);
// Succeeds only when the 32-byte answer comes back.
std::uint32_t FilterLogoutRequest();

// Tells the access-control filter about an excluded optical drive, opened for this one request;
// nothing is reported.
void SetOpticalDriveExcluded(std::u16string_view driverKey, bool excluded);

} // namespace zxp::rdd
