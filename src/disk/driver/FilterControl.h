#pragma once
// What the filter device does with the requests that are not reads or writes: device controls
// (a protected removable medium without its key shows no medium; a removable medium's size is
// watched; one storage query is normalised), system power transitions and device-usage and
// removal notifications, which stop a running conversion with the matching stop code.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

class CZXPFDE_Driver;

inline constexpr NTSTATUS kStatusNoMediaInDevice = static_cast<NTSTATUS>(0xC0000013u);

inline constexpr std::uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
inline constexpr std::uint32_t IOCTL_DISK_GET_MEDIA_TYPES = 0x00070C00;
inline constexpr std::uint32_t IOCTL_DISK_CHECK_VERIFY = 0x00074800;
inline constexpr std::uint32_t IOCTL_STORAGE_CHECK_VERIFY = 0x002D0800;
inline constexpr std::uint32_t IOCTL_STORAGE_GET_MEDIA_TYPES = 0x002D0C00;
inline constexpr std::uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;

// Stop codes of a conversion interrupted by the system.
inline constexpr std::uint32_t kStopCodeSleep = 2;
inline constexpr std::uint32_t kStopCodeHibernate = 3;
inline constexpr std::uint32_t kStopCodeEject = 7;

// Serves a device control sent to the disk's filter device and completes it.
NTSTATUS FilterDeviceControl(ZxpFdeDisk& disk, kernel::IoRequest& request);
// A device control that a protected removable medium without an active key still lets through.
bool PassesWithoutKey(std::uint32_t code);

// A protected removable disk whose key is not loaded: nothing reads or writes it.
bool RemovableLockedOut(const ZxpFdeDisk& disk);

// System power: a sleep (2), hibernation (3) or warm eject (7) being set or queried stops the disk's
// conversion with that action as the stop code; any other action leaves it running.
enum class PowerMinor
{
    SetPower,
    QueryPower,
};
void FilterSystemPower(ZxpFdeDisk& disk, PowerMinor minor, std::uint32_t systemState, std::uint32_t action);
// The machine goes to sleep (action 2) or hibernates (action 3): every disk's filter is told, as the
// system power request into the sleeping or the hibernating state; answers once every conversion
// has stopped.
void SystemPowerDown(CZXPFDE_Driver& context, std::uint32_t action);

// Device-usage notifications: the hibernation file entering the disk's path stops its conversion.
enum class DeviceUsage
{
    Paging,
    Hibernation,
    DumpFile,
};
void FilterDeviceUsage(ZxpFdeDisk& disk, DeviceUsage usage, bool inPath);
// The disk is going away: its conversion stops (stop code 7) and new requests are refused.
void FilterRemoveDevice(ZxpFdeDisk& disk);

} // namespace zxp::fde
