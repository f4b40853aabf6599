#pragma once
// Whether the logged-in token can open an encrypted drive, and whether its portable-reader
// password may stand in: one lookup for full-disk, file-mode and container drives, over seams for
// the token, the key checks and the filter's password state so each branch runs against doubles.
#include <cstdint>
#include <functional>
#include <string>

#include "media/drive-detector/core/DriveTable.h"
#include "media/drive-detector/core/FilterRequests.h"

namespace zxp::rdd {

// Block flag of a drive that carries a portable-reader password.
inline constexpr std::uint32_t kBlockRoamPassword = 0x20;
// Container protection bits: tied to a key of the key-file, carries a password.
inline constexpr std::uint32_t kContainerKey = 1;
inline constexpr std::uint32_t kContainerPassword = 2;

struct KeyLookupSeams
{
    // False without a logged-in token.
    std::function<bool(std::uint32_t& serial)> loggedInToken;
    // The block's key check encrypted under the token's key comes out as the key-check constant.
    std::function<bool(std::uint32_t serial, const DriveBlock& block)> fullDiskKeyMatches;
    std::function<bool(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId, std::uint8_t& slot)> findKey;
    // The filter's transform of the check under the block (slot set) gives the constant.
    std::function<bool(DriveBlock& block, std::uint8_t slot)> fileModeKeyMatches;
    std::function<bool(std::uint32_t serial, std::uint32_t keyId, std::uint16_t subId, std::string& name)>
        containerKeyName;
    std::function<std::uint32_t(char letter, bool readerInSubfolder, std::uint8_t& limit, std::uint8_t& attemptsLeft)>
        passwordState;
    std::function<bool(const DriveEntry& entry)> readerInSubfolder;
};
KeyLookupSeams defaultKeyLookupSeams();

// 0 (the key is there, or the drive was unlocked by its password), 0xC02B0008 (no logged-in
// token), 0xC02B0016 (key not available), 0xC02B002A (the password is needed); sets the key state.
std::uint32_t LookUpDriveKey(DriveEntry& entry, const KeyLookupSeams& seams);

} // namespace zxp::rdd
