#pragma once
// Full-disk encryption of removable media for session callers (the removable drive detector):
// the query, start, decryption and key reload of one medium that the driver host serves. Only a
// medium the host itself takes as removable is converted: the starts go with the removable layout,
// which the host refuses for any other disk. Disks the host cannot take answer 0xC001001F, and so
// do starts and key reloads of disks the host does not serve (the drive-slot table numbers them
// from 64 on); asked about, such a disk has no conversion, so its file-mode encryption still works.
#include <cstdint>
#include <map>
#include <utility>

#include "services/service/FdeControl.h"

namespace zxp::service {

struct RemovableDiskState
{
    bool paused = false;
    bool encrypting = false;
    bool decrypting = false;
};

std::uint32_t removableQuery(FdeControl& control, std::uint32_t disk, RemovableDiskState& state);
std::uint32_t removableConvert(FdeControl& control, std::uint32_t disk, bool encrypt);
// The host reads the medium's record again and asks the folder filter for its key.
std::uint32_t removableReauth(FdeControl& control, std::uint32_t disk);
// The disks the host serves that are block devices, by device, with the host's numbers.
std::map<std::pair<unsigned, unsigned>, std::uint32_t> hostDisksByDevice(FdeControl& control);

} // namespace zxp::service
