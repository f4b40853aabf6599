#pragma once
// Which bus carries a block device and whether the kernel counts its medium as removable, read from
// the kernel's sysfs tree. The bus is given in the storage bus numbers a disk's device descriptor
// carries, so that what the driver's tables name compares directly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sys/BlockDevices.h"

namespace zxp::platform {

namespace storagebus {
inline constexpr std::uint32_t Unknown = 0;
inline constexpr std::uint32_t Scsi = 1;
inline constexpr std::uint32_t Ata = 3;
inline constexpr std::uint32_t Ieee1394 = 4;
inline constexpr std::uint32_t Usb = 7;
inline constexpr std::uint32_t Sas = 10;
inline constexpr std::uint32_t Sata = 11;
inline constexpr std::uint32_t Sd = 12;
inline constexpr std::uint32_t Mmc = 13;
inline constexpr std::uint32_t Virtual = 14;
inline constexpr std::uint32_t Nvme = 17;
} // namespace storagebus

struct StorageFacts
{
    std::uint32_t bus = storagebus::Unknown;
    bool removableMedia = false; // the kernel's "removable" attribute of the whole disk
    std::string vendor;          // as the device names itself; empty when it does not
    std::string product;
};

// The facts of the whole disk `device` belongs to (a partition answers for its disk). A device the
// kernel lists without a bus behind it (loop, nbd, a RAM disk) is on the unknown bus. Nothing when
// the kernel does not list the device.
std::optional<StorageFacts> storageFactsOf(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");

} // namespace zxp::platform
