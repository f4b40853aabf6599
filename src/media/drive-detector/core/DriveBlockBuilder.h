#pragma once
// New removable-drive blocks for file-mode and full-disk encryption, made from a key of the
// logged-in token. File mode: a fresh 32-byte drive key wrapped under the token key and a key check
// the filter transforms; full disk: the key check encrypted under the token key and completed by
// the filter. The set-up flows add their flags and write the block.
#include <cstdint>

#include "media/drive-detector/core/FilterRequests.h"

namespace zxp::rdd {

// 0, 0xC02B000D (key information), 0xC02B000E (token name), 0xC02B002B (random bytes),
// 0xC02B000F (the token's encryption), or the filter's answer to the key check.
std::uint32_t BuildFileModeBlock(std::uint32_t tokenSerial, std::uint8_t keySlot, DriveBlock& block);
// The same codes, the last being the filter's answer to the full-disk preparation.
std::uint32_t BuildFullDiskBlock(std::uint32_t tokenSerial, std::uint8_t keySlot, DriveBlock& block);

// True when the logged-in token holds the block's key: the key slot goes in at byte 4 and the
// block's key check must come back through the filter as the key-check constant.
bool CheckDriveKey(DriveBlock& block, std::uint8_t keySlot);

} // namespace zxp::rdd
