#pragma once
// A stick set up for full-disk encryption carries two things: the filter's drive block (the key's
// references, for the detector) and, in its boot sector, the record from which the full-disk driver
// takes the medium's key and keeps its conversion's progress. The filter writes that record when the
// drive block first turns full-disk, through the driver host's raw sector requests (so the host
// learns where it lies), and takes it away again when the block goes and nothing on the medium is
// encrypted any longer.
#include <sys/types.h>

#include <cstdint>
#include <span>

#include "clients/folderfilter/FilterProtocol.h"
#include "platform/SecureBuffer.h"

namespace zxp::folderfilter {

// The medium's data key from a key of the user's token: the token must first turn the stored check
// bytes into the check constant, and the data key is then that key's stream at offset 64, clear of
// the check. False, and key left empty, when the user's token does not hold the key.
bool mediumDataKey(uid_t user, std::uint32_t keyId, std::uint16_t subId, std::span<const std::uint8_t, 20> iv,
                   std::span<const std::uint8_t, 8> storedCheck, SecureBuffer& key);

// Writes the record for the block's key into the record sector of the host's disk. The key must be
// one of the owner's token: the medium's data key is derived from it, and the sector key is wrapped
// under that. 0, FILTER_ERROR_ACCESS_DENIED when the owner's token does not hold the key,
// FILTER_ERROR_NOT_SUPPORTED when no driver host serves the disk, FILTER_ERROR_ALREADY_EXISTS when
// the medium's record shows encrypted data (it is never written over), or another Windows error.
std::uint32_t writeMediumRecord(std::uint32_t disk, const DriveBlock& block, uid_t owner);

// Takes the record away when nothing on the medium is encrypted or being converted, giving the boot
// sector back its marks; a medium without a record is fine. 0 or a Windows error
// (FILTER_ERROR_ALREADY_EXISTS while encrypted data remain).
std::uint32_t removeMediumRecord(std::uint32_t disk);

} // namespace zxp::folderfilter
