#pragma once
// Drive letters as every process sees them: the service keeps `<machine run-time>/drive-mounts`, one
// line per letter whose volume is mounted now, with its disk number, whether it is removable media
// and the folder where it is mounted. Letters travel in drive blocks, filter requests, messages and
// texts, so they are always looked up here, never guessed from a path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/BlockDevices.h"

namespace zxp::platform {

struct MountedVolume
{
    char letter = 0; // 'C'..'Z'
    std::uint32_t disk = 0;
    bool removable = false;
    std::filesystem::path root; // absolute

    bool operator==(const MountedVolume&) const = default;
};

inline constexpr std::size_t kMaxVolumeMap = 64 * 1024;

// The disk numbers of the map: a disk the full-disk driver host serves carries the host's own
// number, every other one a number from kFirstUnhostedDisk on, so that the number alone says
// whether the host can be asked about the disk and convert it. The service numbers by this rule
// and every reader of the map (the detector, the folder filter) decides by it.
inline constexpr std::uint32_t kFirstUnhostedDisk = 64;
inline constexpr bool hostServesDisk(std::uint32_t disk)
{
    return disk < kFirstUnhostedDisk;
}

// "<letter> <disk> <r|f> <hex of the folder>" lines. False for anything else: a letter outside C..Z
// or given twice, a relative folder, a map larger than kMaxVolumeMap.
bool parseVolumeMap(std::string_view text, std::vector<MountedVolume>& volumes);
std::string formatVolumeMap(const std::vector<MountedVolume>& volumes);

std::filesystem::path volumeMapPath();

// The map as the service wrote it last; empty when there is none or it cannot be read.
std::vector<MountedVolume> mountedVolumes();
std::optional<MountedVolume> volumeOfLetter(char letter);
// The letter whose folder holds the path (the deepest one when folders nest).
std::optional<char> letterOfPath(const std::filesystem::path& path);
// "X:\a\b" (or "X:/a/b") as the native path under X's folder; nothing when X is not mounted or a
// component would leave the folder ("..", a NUL).
std::optional<std::filesystem::path> nativePath(std::u16string_view windowsPath);

// Kernel block devices that stand for disks the full-disk driver host serves: a host that hands its
// export to the kernel (/dev/nbdN) lists the device in `<machine run-time>/nbd-devices`, one line
// "<name> <major>:<minor> <disk> <r|f> <raw>": the kernel's name of the device, its number, the
// host's disk number, whether that disk is removable media, and the kernel's name of the raw block
// device under the disk ("-" for an image file). The service gives the volumes on such a device the
// letters and number of the medium; a udev rule hides the raw device's partitions while it is listed.
struct StandInDevice
{
    std::string name;
    DeviceNumber device;
    std::uint32_t disk = 0;
    bool removable = false;
    std::string raw = "-";

    bool operator==(const StandInDevice&) const = default;
};

// False for anything else: a name with a separator or "..", a disk the host cannot serve, a file
// larger than kMaxVolumeMap.
bool parseStandInDevices(std::string_view text, std::vector<StandInDevice>& devices);
std::string formatStandInDevices(const std::vector<StandInDevice>& devices);
std::filesystem::path standInDevicesPath();
// The list as the host wrote it last; empty when there is none or it cannot be read.
std::vector<StandInDevice> standInDevices(const std::filesystem::path& file = standInDevicesPath());
// Whether the kernel device of a listed line still stands for a served disk: it carries the listed
// device number and is connected to a process that still runs. A host that crashed leaves its list
// behind; the kernel then names no process, or one that is gone, or the device serves another host.
bool standInServed(const StandInDevice& device, const std::filesystem::path& sysRoot = "/sys",
                   const std::filesystem::path& procRoot = "/proc");
// The lines of the list that standInServed(): what a reader deciding on letters trusts.
std::vector<StandInDevice> servedStandInDevices(const std::filesystem::path& file = standInDevicesPath(),
                                                const std::filesystem::path& sysRoot = "/sys",
                                                const std::filesystem::path& procRoot = "/proc");
// Replaces the list atomically (readable by every process); an empty list removes the file.
bool publishStandInDevices(const std::vector<StandInDevice>& devices,
                           const std::filesystem::path& file = standInDevicesPath());

} // namespace zxp::platform
