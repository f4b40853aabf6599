#pragma once
// Drive letters for removable media. Every mounted file system of a removable or hot-plugged block
// device (USB, card readers, optical) takes the lowest free letter from D when it first appears,
// keeps it while mounted and gets it back at its next arrival, because the machine's drive-slot
// table keys it by the medium (its file system's UUID, else the device serial and partition)
// rather than by the device node it happens to appear at. The letters mounted now, with their
// folders and disk numbers, go to `<machine run-time>/drive-mounts` for every process to read.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys/BlockDevices.h"
#include "platform/sys/UniqueFd.h"
#include "platform/volume/VolumeMap.h"
#include "services/service/DriveSlots.h"

namespace zxp::service {

// Removable disks the driver host does not serve are numbered after every disk it can serve, by
// the volume map's rule.
inline constexpr std::uint32_t kFirstRemovableDiskNumber = platform::kFirstUnhostedDisk;
// The slot-table keys of removable media start with this; the host's volumes start with a path.
inline constexpr char kRemovableKeyPrefix[] = "rm:";

struct MediumFacts
{
    bool removable = false;
    std::string identity;        // "fs:<uuid>" or "sn:<serial>+<partition>"; empty: nothing stable to key by
    platform::DeviceNumber disk; // the whole disk the file system lives on
};
using MediumProbe = std::function<std::optional<MediumFacts>(platform::DeviceNumber)>;
// The disks the driver host serves, by their device: the host's own disk numbers.
using HostDiskMap = std::map<std::pair<unsigned, unsigned>, std::uint32_t>;
using HostDisks = std::function<HostDiskMap()>;
// The kernel devices the driver host attached its exports to (platform::standInDevices()).
using StandIns = std::function<std::vector<platform::StandInDevice>()>;

// What udev and sysfs say of a mounted block device; nothing when udev does not know it.
std::optional<MediumFacts> probeMedium(platform::DeviceNumber device, const std::filesystem::path& sysRoot = "/sys");

class RemovableVolumes
{
public:
    // `hostDisks`, asked once per update with media present: a removable disk the driver host
    // serves carries the host's number; the others are numbered from kFirstRemovableDiskNumber.
    // `standIns`, asked once per update: a file system on a device the host attached its export to
    // is on the disk the host serves, removable as that disk is and with the host's number.
    RemovableVolumes(DriveSlots& slots, std::filesystem::path mapFile, MediumProbe probe, HostDisks hostDisks = {},
                     StandIns standIns = {});

    // The removable volumes of this mount table, given letters as needed; the map file is rewritten
    // when they changed.
    std::vector<platform::MountedVolume> update(const std::vector<platform::MountEntry>& mounts);

private:
    std::uint32_t letterFor(const std::string& key, const std::vector<std::string>& present);
    std::uint32_t diskNumberFor(platform::DeviceNumber disk,
                                std::map<std::pair<unsigned, unsigned>, std::uint32_t>& next, const HostDiskMap& host);

    DriveSlots& m_slots;
    std::filesystem::path m_mapFile;
    MediumProbe m_probe;
    HostDisks m_hostDisks;
    StandIns m_standIns;
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> m_diskNumbers;
    std::optional<std::vector<platform::MountedVolume>> m_written;
};

// Runs RemovableVolumes::update at start and whenever this process's mount table changes.
class RemovableVolumeWatch
{
public:
    explicit RemovableVolumeWatch(RemovableVolumes& volumes) : m_volumes(volumes) {}
    ~RemovableVolumeWatch() { stop(); }
    RemovableVolumeWatch(const RemovableVolumeWatch&) = delete;
    RemovableVolumeWatch& operator=(const RemovableVolumeWatch&) = delete;

    bool start();
    void stop();

private:
    RemovableVolumes& m_volumes;
    platform::UniqueFd m_stop;
    std::thread m_thread;
};

} // namespace zxp::service
