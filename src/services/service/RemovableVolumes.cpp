/*
 * Turns the mount table into a list of removable volumes, each with a drive letter and a disk
 * number, and writes that list to a map file. update() picks the volumes through the probe, then
 * gets letters from letterFor() and numbers from diskNumberFor(). Letters belong to a medium's
 * identity, while disk numbers belong to the device and last only while it stays in the list.
 * RemovableVolumeWatch calls update() on its own thread, once at the start and again at each
 * change of the mount table.
 */
#include "services/service/RemovableVolumes.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/file/AtomicFile.h"
#include "platform/sys/MountTableWatch.h"

namespace zxp::service {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kLoopMajor = 7;

// A file that cannot be read gives an empty string, so a missing sysfs entry counts as not
// removable.
std::string readLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string value(const std::map<std::string, std::string>& props, const char* name)
{
    auto it = props.find(name);
    return it == props.end() ? std::string() : it->second;
}

std::string keyOf(const MediumFacts& facts)
{
    return kRemovableKeyPrefix + facts.identity;
}

} // namespace

std::optional<MediumFacts> probeMedium(platform::DeviceNumber device, const fs::path& sysRoot)
{
    const auto props = platform::blockDeviceProperties(device.major, device.minor);
    if (!props)
        return std::nullopt;
    MediumFacts facts;
    facts.disk = device;
    // The removable flag belongs to the whole disk, so a partition is traced to its disk. When
    // that fails the partition's own number is used.
    if (value(*props, "DEVTYPE") == "partition")
        facts.disk = platform::wholeDiskOf(device, sysRoot).value_or(device);
    const fs::path disk =
        sysRoot / "dev/block" / (std::to_string(facts.disk.major) + ":" + std::to_string(facts.disk.minor));
    const std::string bus = value(*props, "ID_BUS");
    const std::string name = value(*props, "DEVNAME");
    // Loop devices are images the machine set up itself, never media that arrive.
    facts.removable =
        device.major != kLoopMajor && (readLine(disk / "removable") == "1" || bus == "usb" || bus == "ieee1394" ||
                                       value(*props, "ID_CDROM") == "1" || name.rfind("/dev/mmcblk", 0) == 0);
    // The file system's UUID comes first because it stays with the volume. With only a serial, the
    // partition number is added so that two partitions of one disk get different keys: partition 2
    // of serial X becomes sn:X+2. With neither, the identity stays empty and update() leaves the
    // volume out.
    if (const std::string uuid = value(*props, "ID_FS_UUID"); !uuid.empty())
        facts.identity = "fs:" + uuid;
    else if (const std::string serial = value(*props, "ID_SERIAL"); !serial.empty())
        facts.identity = "sn:" + serial + "+" + value(*props, "ID_PART_ENTRY_NUMBER");
    return facts;
}

RemovableVolumes::RemovableVolumes(DriveSlots& slots, fs::path mapFile, MediumProbe probe, HostDisks hostDisks,
                                   StandIns standIns)
    : m_slots(slots), m_mapFile(std::move(mapFile)), m_probe(std::move(probe)), m_hostDisks(std::move(hostDisks)),
      m_standIns(std::move(standIns))
{}

std::uint32_t RemovableVolumes::letterFor(const std::string& key, const std::vector<std::string>& present)
{
    constexpr std::uint32_t kFirstRemovableSlot = 3; // D
    // Slots count from A as 0, so 3 is D. The result 0 means that no letter could be given.
    if (const std::uint32_t slot = m_slots.slotFor(key, kFirstRemovableSlot); slot != 0)
        return slot;
    // With every letter given, a medium that is not here now gives up its letter for one that is.
    const bool released = m_slots.release([&](const std::string& owner) {
        // Only owners with the removable prefix may lose their letter, and only while their medium
        // is absent, so a mounted medium keeps its own.
        return owner.rfind(kRemovableKeyPrefix, 0) == 0 &&
               std::find(present.begin(), present.end(), owner) == present.end();
    });
    return released ? m_slots.slotFor(key, kFirstRemovableSlot) : 0;
}

std::uint32_t RemovableVolumes::diskNumberFor(platform::DeviceNumber disk,
                                              std::map<std::pair<unsigned, unsigned>, std::uint32_t>& next,
                                              const HostDiskMap& host)
{
    const std::pair<unsigned, unsigned> id{disk.major, disk.minor};
    // The host's number wins when it is one the host serves. After that comes a number given
    // earlier in this same update, so that two partitions of one disk share it.
    if (auto it = host.find(id); it != host.end() && platform::hostServesDisk(it->second))
        return it->second;
    if (auto it = next.find(id); it != next.end())
        return it->second;
    std::uint32_t number = kFirstRemovableDiskNumber;
    if (auto it = m_diskNumbers.find(id); it != m_diskNumbers.end()) {
        number = it->second;
    } else {
        // The lowest number free in both the previous and the current update is taken. If the
        // first two numbers were in use last time and one of those disks has gone, a new disk
        // still gets the third; the freed number is available from the next update on.
        std::set<std::uint32_t> taken;
        for (const auto& [other, n] : m_diskNumbers)
            taken.insert(n);
        for (const auto& [other, n] : next)
            taken.insert(n);
        while (taken.count(number) != 0)
            ++number;
    }
    next[id] = number;
    return number;
}

std::vector<platform::MountedVolume> RemovableVolumes::update(const std::vector<platform::MountEntry>& mounts)
{
    struct Found
    {
        std::string key;
        platform::DeviceNumber disk;
        fs::path root;
    };
    std::vector<Found> found;
    std::set<std::pair<unsigned, unsigned>> seen;
    const std::vector<platform::StandInDevice> standIns =
        m_standIns ? m_standIns() : std::vector<platform::StandInDevice>{};
    // Major 0 marks file systems without a block device. The device is entered in seen only after
    // the root test, so a bind of a subfolder does not hide the real mount that follows it.
    for (const platform::MountEntry& m : mounts) {
        // A bind of a subfolder is not the volume; the first mount at its root is where it lives.
        if (m.major == 0 || m.root != "/" || !seen.insert({m.major, m.minor}).second)
            continue;
        auto facts = m_probe(platform::DeviceNumber{m.major, m.minor});
        // The kernel calls the host's device a fixed disk; the medium behind it decides.
        for (const platform::StandInDevice& s : standIns)
            if (facts && s.device == facts->disk)
                facts->removable = s.removable;
        if (!facts || !facts->removable || facts->identity.empty())
            continue;
        found.push_back({keyOf(*facts), facts->disk, fs::path(m.mountPoint)});
    }
    // All the keys are gathered before any letter is given, so that letterFor() does not take a
    // letter from a medium whose turn comes later in the loop.
    std::vector<std::string> present;
    for (const Found& f : found)
        present.push_back(f.key);

    // Disks are numbered in the order of their device numbers, so that two disks arriving together
    // number the same way every time.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.disk.major, a.disk.minor, a.key) < std::tie(b.disk.major, b.disk.minor, b.key);
    });
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> numbers;
    HostDiskMap host = !found.empty() && m_hostDisks ? m_hostDisks() : HostDiskMap{};
    for (const platform::StandInDevice& s : standIns)
        host[{s.device.major, s.device.minor}] = s.disk;
    std::vector<platform::MountedVolume> volumes;
    for (const Found& f : found) {
        const std::uint32_t slot = letterFor(f.key, present);
        if (slot == 0)
            continue;
        volumes.push_back({static_cast<char>('A' + slot), diskNumberFor(f.disk, numbers, host), true, f.root});
    }
    // The new table replaces the old one, so a disk missing from this update loses its number and
    // may get another when it returns.
    m_diskNumbers = std::move(numbers);
    std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
    // An unchanged list is not written again. Until a first write is recorded, even an empty list
    // is written.
    if (!m_written || *m_written != volumes) {
        const std::string text = platform::formatVolumeMap(volumes);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        if (!replaceFileAtomically(m_mapFile, bytes, {}, 0644))
            m_written = volumes;
    }
    return volumes;
}

bool RemovableVolumeWatch::start()
{
    if (m_thread.joinable())
        return true;
    // A new event descriptor is made at each start, because stop() leaves the old one signalled
    // and nothing reads it.
    m_stop = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!m_stop.valid())
        return false;
    m_thread = std::thread([this] {
        platform::MountTableWatch watch;
        m_volumes.update(watch.read());
        for (;;) {
            // The array is built anew each time round, so revents starts at 0. When the mount
            // table cannot be watched only the stop event is polled, and the second test below
            // never holds.
            pollfd fds[2] = {{m_stop.get(), POLLIN, 0}, {watch.fd(), POLLPRI, 0}};
            const int n = ::poll(fds, watch.watching() ? 2 : 1, -1);
            if (n < 0 && errno != EINTR)
                return;
            // The stop event is tested before the mount change, so a stop is not delayed by
            // another update.
            if ((fds[0].revents & POLLIN) != 0)
                return;
            // Linux reports a changed mount table as POLLPRI together with POLLERR, so POLLERR is
            // no failure here.
            if ((fds[1].revents & (POLLPRI | POLLERR)) != 0)
                m_volumes.update(watch.read());
        }
    });
    return true;
}

void RemovableVolumeWatch::stop()
{
    // Without a running thread there is nothing to wake or join, so stopping twice, or before any
    // start, does nothing.
    if (!m_thread.joinable())
        return;
    const std::uint64_t one = 1;
    // A write that fails finds the counter at its limit: the watcher is woken already.
    [[maybe_unused]] const ssize_t woken = ::write(m_stop.get(), &one, sizeof one);
    m_thread.join();
}

} // namespace zxp::service
