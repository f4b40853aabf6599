#pragma once
// The USB device behind a block device, as the kernel's sysfs tree shows it: its hardware
// identifiers in the form exclusion lists are written in ("USB\VID_0951&PID_1666&REV_0100" and
// "USB\VID_0951&PID_1666"), and whether the same device also shows a CD-ROM or floppy unit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/BlockDevices.h"

namespace zxp::platform {

struct UsbDevice
{
    std::uint16_t vendor = 0, product = 0, revision = 0;
    std::filesystem::path path; // the device's folder in sysfs
};

// Nothing when the block device is not on USB (or sysfs does not show it).
std::optional<UsbDevice> usbDeviceOf(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");
// The most specific first.
std::vector<std::string> usbHardwareIds(const UsbDevice& device);
// A SCSI unit of the same USB device other than `disk`'s own that is a CD-ROM (SCSI type 5), or
// an interface of the floppy subclass.
bool usbDeviceHasForeignUnit(DeviceNumber disk, const std::filesystem::path& sysRoot = "/sys");

} // namespace zxp::platform
