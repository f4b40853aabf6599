#pragma once
// Portable-reader passwords of file-mode drives, carried out in the caller's process like the key
// check, because the drive's data key is wrapped under the caller's token key: setting one writes
// the drive-bound `zxpmblk.dat` the portable reader opens (the data key wrapped under the password's
// digest, bound to the drive), removing one erases it, and unlocking checks a digest against it
// with the attempt counters kept on the medium. Each answers 0 or a Windows error the filter
// client reports as the filter would.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "clients/folderfilter/FilterProtocol.h"
#include "formats/reader/DeviceKey.h"
#include "platform/SecureBuffer.h"

namespace zxp::folderfilter {

inline constexpr std::uint32_t FILTER_ERROR_PASSWORD_EXPIRED = 1330;
inline constexpr std::uint32_t BLOCK_ROAM_PASSWORD = 0x20;
inline constexpr const char* kMediaBlockFileName = "zxpmblk.dat";
inline constexpr const char* kReaderFolderName = "ZXPRoam";

using Digest20 = std::span<const std::uint8_t, 20>;

// What the passwords need of the filter: the drive's block, read and written through it.
struct DriveBlockAccess
{
    std::function<std::uint32_t(std::uint8_t letter, DriveBlock& block)> read;
    std::function<std::uint32_t(std::uint8_t letter, const DriveBlock& block)> write;
};

std::uint32_t applyDrivePassword(const DriveBlockAccess& access, std::uint8_t letter, bool set, bool inReaderFolder,
                                 std::optional<Digest20> digest, std::uint8_t attemptLimit);
std::uint32_t queryDrivePassword(std::uint8_t letter, bool inReaderFolder, std::uint8_t& limit,
                                 std::uint8_t& attemptsLeft);
// Without a digest the drive is locked again. An unlock asks the user's overlay daemon (the one
// already running; it starts at login) to show the drive decrypted over its root, and locking again
// asks it to take that view away; the answer is the medium's, whatever the daemon says.
std::uint32_t unlockDrivePassword(std::uint8_t letter, bool inReaderFolder, std::optional<Digest20> digest);

// The key of a file-mode drive's view when the caller's logged-in token holds the drive's key: its
// data key, then the first 16 bytes of its data IV (48 bytes), from the block read through the
// filter. 0; FILTER_ERROR_NOT_SUPPORTED when the drive holds no file-mode block; FILTER_ERROR_NOT_FOUND
// when no logged-in token holds the key or the block's key check does not come out; else the
// filter's answer to the block read.
std::uint32_t tokenDriveViewKey(std::uint8_t letter, SecureBuffer& keyAndIv);
// A file-mode drive the caller's logged-in token opens gets its decrypted view now (a drive just
// set up): 0, or the answer of `tokenDriveViewKey`.
std::uint32_t openTokenDriveView(std::uint8_t letter);
// Logout: every drive view of the user goes.
void closeDriveViews();

// How a drive's view is asked for: the drive's root, and its data key then the first 16 bytes of its
// data IV (48 bytes), or nothing to take the view away; an empty root with nothing takes every view
// away. Tests record the requests; null returns to
// the overlay daemon.
using DriveViewRequest = std::function<void(const std::string& root, std::span<const std::uint8_t> keyAndIv)>;
void setDriveViewRequestForTesting(DriveViewRequest request);

// Tests give the drive's identity; null returns to the system's.
void setDeviceIdentitySourceForTesting(roam::DeviceIdentitySource* source);

} // namespace zxp::folderfilter
