#pragma once
// What the machine says about its mounted file systems and its block devices: the mount table of
// this process and the properties udev keeps for a device. Readers of the disks and the boot
// partition ask here rather than reading /proc or the udev database themselves.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/UniqueFd.h"

namespace zxp::platform {

struct MountEntry
{
    unsigned major = 0; // of the device the file system lives on (0:N for virtual file systems)
    unsigned minor = 0;
    std::string root;       // the folder of that file system seen here: "/" unless a bind of a subfolder
    std::string mountPoint; // where it is mounted, octal escapes undone
    std::string fsType;
    std::string source; // the device or source text, octal escapes undone
};

// The entries of a /proc/<pid>/mountinfo text in its order; a line that cannot be read is left out.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// This process's mount table; empty when it cannot be read.
std::vector<MountEntry> mountTable();

// udev's properties of a block device (ID_PART_ENTRY_TYPE, ID_BUS, …); nothing when udev does not
// know the device or cannot be reached.
std::optional<std::map<std::string, std::string>> blockDeviceProperties(unsigned major, unsigned minor);

struct DeviceNumber
{
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const DeviceNumber&) const = default;
};

// The device number of a block device node; nothing for anything else.
std::optional<DeviceNumber> blockDeviceNumber(const std::filesystem::path& node);

// Whether the kernel still lists the block device (<sysRoot>/dev/block/<major>:<minor>).
bool blockDevicePresent(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");

// The kernel's list of block devices by number (<sysRoot>/dev/block), held open: it keeps answering
// where the path no longer leads to it, as in a process the initramfs started once the boot has moved
// /sys into the system's root. Not valid without sysfs.
UniqueFd openBlockDeviceList(const std::filesystem::path& sysRoot = "/sys");
// Whether the list still holds the device.
bool blockDevicePresent(const UniqueFd& list, DeviceNumber device);

// The kernel's name of a block device ("sdb", "nvme0n1p2"); empty when the kernel does not list it.
std::string blockDeviceName(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");

// Asks udev to run its rules again for a whole disk and each of its partitions (a "change" event),
// so that what the rules decide from the machine's own records takes effect on devices already there.
void announceBlockDeviceChange(DeviceNumber disk, const std::filesystem::path& sysRoot = "/sys");

// The block device that shows the part of a disk starting at byte `start`: the partition of a
// block device that the kernel lists under <sysRoot>/dev/block/<major>:<minor>/, or for an image
// file a loop device over it at that offset (<sysRoot>/block/loop*/loop/). Nothing when none does.
std::optional<DeviceNumber> deviceShowing(const std::filesystem::path& disk, std::uint64_t start,
                                          const std::filesystem::path& sysRoot = "/sys");

// The whole disk a block device is part of: its parent when the kernel lists it as a partition,
// else the device itself. Nothing when the kernel does not list the device.
std::optional<DeviceNumber> wholeDiskOf(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");

// The block device opened for reading only, through its node under `devRoot` (found as udev links
// it, else by the kernel's name for it) and checked to be that very device, so a node replaced under
// the name is never read. Not valid when it cannot be opened.
UniqueFd openBlockDeviceForReading(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys",
                                   const std::filesystem::path& devRoot = "/dev");

// The first folder where the device's file system is mounted at its root (a bind of a subfolder is
// not the volume); nothing when it is not mounted.
std::optional<std::filesystem::path> rootMountPoint(DeviceNumber device, const std::vector<MountEntry>& table);

// The kernel's read-only switch of a block device (what `blockdev --setro` sets): writes through
// any node of it fail from then on. Needs the capability to administer the system; false when the
// device cannot be opened or the switch refused.
bool setBlockDeviceReadOnly(DeviceNumber device, bool readOnly, const std::filesystem::path& sysRoot = "/sys",
                            const std::filesystem::path& devRoot = "/dev");
std::optional<bool> blockDeviceReadOnly(DeviceNumber device, const std::filesystem::path& sysRoot = "/sys",
                                        const std::filesystem::path& devRoot = "/dev");
// Remounts a mounted file system read-only; false when the kernel refuses.
bool remountReadOnly(const std::filesystem::path& mountPoint);
// Unmounts it, or when it is busy detaches it so that nothing new can be opened there.
bool unmountVolume(const std::filesystem::path& mountPoint);
// The same for the machine and the user's desktop, also from a process that runs in a mount
// namespace of its own, where an unmount reaches nobody else: through udisks when it serves the
// device (the desktop's own way), else in the machine's mount namespace (MachineMounts.h) where the
// device's file system is the one mounted at that folder there, and then in this process's own view
// where it still is. False when it stays mounted at that folder in either, also beneath another mount.
bool unmountVolumeOnMachine(DeviceNumber device, const std::filesystem::path& mountPoint);

} // namespace zxp::platform
