/*
 * Judges removable volumes against the removable-media policy and carries the verdict out.
 * udevVerdict answers for a device node that is not mounted yet, through unmountedVerdict;
 * MediaPolice::police walks a mount table, gets a verdict from verdictFor for each removable
 * volume and unmounts it or makes it read-only. Both paths reach the system through the same
 * PolicingSeams and ask deviceExcluded about the exclusion list. MediaPolice keeps the verdicts of
 * its last pass, so a volume that stays mounted is acted on again only when its verdict changes.
 */
#include "services/folderfilter/MediaPolicing.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "clients/folderfilter/MediaExclusions.h"
#include "platform/sys/UsbParents.h"
#include "platform/text/Text.h"
#include "services/folderfilter/DriveBlockStore.h"
#include "services/folderfilter/FilterSeams.h"
#include "services/folderfilter/VolumeRoots.h"

namespace zxp::folderfilter {

namespace {

constexpr unsigned kLoopMajor = 7;

bool udevRemovable(platform::DeviceNumber device, const std::filesystem::path& sysRoot)
{
    // Loop devices are images the machine set up itself, never media that arrive.
    if (device.major == kLoopMajor)
        return false;
    const auto props = platform::blockDeviceProperties(device.major, device.minor);
    if (!props)
        return false;
    const auto value = [&](const char* key) {
        const auto it = props->find(key);
        return it == props->end() ? std::string() : it->second;
    };
    // The kernel keeps the "removable" attribute with the whole disk, so a partition such as 8:1
    // is looked up as its disk 8:0. If no disk is found, the device's own number is used.
    const auto disk =
        value("DEVTYPE") == "partition" ? platform::wholeDiskOf(device, sysRoot).value_or(device) : device;
    std::string removable;
    {
        std::ifstream in(sysRoot / "dev/block" / (std::to_string(disk.major) + ":" + std::to_string(disk.minor)) /
                         "removable");
        std::getline(in, removable);
    }
    const std::string bus = value("ID_BUS");
    // USB hard disks commonly report 0 in "removable", hence the test of the bus. An attribute
    // that could not be read leaves the string empty, and the bus and the node name then decide
    // alone.
    return removable == "1" || bus == "usb" || bus == "ieee1394" || value("DEVNAME").rfind("/dev/mmcblk", 0) == 0;
}

// Loop devices the administrator of this process (whoever sets a service's environment is root) asks
// to take for removable media: a test's image stands in for a stick with them. "major:minor" items
// separated by commas.
bool namedLoopMedium(platform::DeviceNumber device)
{
    const char* named = std::getenv("ZENTROX_LOOP_MEDIA");
    if (named == nullptr || device.major != kLoopMajor)
        return false;
    const std::string wanted = std::to_string(device.major) + ":" + std::to_string(device.minor);
    std::string_view rest = named;
    // For "7:0,7:3" and device 7:3, the first round compares "7:0" and cuts the list to "7:3"; the
    // second finds no comma, so substr takes the whole rest and matches. Items must match exactly,
    // so a blank after a comma spoils its item.
    while (!rest.empty()) {
        const std::size_t end = rest.find(',');
        if (rest.substr(0, end) == wanted)
            return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

// Both parts are needed: one device mounted in two folders is judged twice, and another medium at
// the same folder counts as new.
std::string key(platform::DeviceNumber device, const std::filesystem::path& mountPoint)
{
    return std::to_string(device.major) + ":" + std::to_string(device.minor) + " " + mountPoint.string();
}

} // namespace

PolicingSeams defaultPolicingSeams()
{
    PolicingSeams s;
    // The named loop devices must be asked about first, as udevRemovable refuses every loop
    // device. The sysfs root is copied here, so changing sysRoot in the returned seams later does
    // not reach this check.
    s.removable = [sys = s.sysRoot](platform::DeviceNumber d) { return namedLoopMedium(d) || udevRemovable(d, sys); };
    s.exclusions = [] { return readRemovableMediaExclusions(); };
    s.policyWord = [] { return filterSettings().removablePolicy; };
    s.setReadOnly = [](platform::DeviceNumber d, bool on) { return platform::setBlockDeviceReadOnly(d, on); };
    s.remountReadOnly = [](const std::filesystem::path& p) { return platform::remountReadOnly(p); };
    s.unmount = [](platform::DeviceNumber d, const std::filesystem::path& p) {
        return platform::unmountVolumeOnMachine(d, p);
    };
    return s;
}

bool deviceExcluded(platform::DeviceNumber device, const PolicingSeams& seams)
{
    // The search for the USB parent starts from the whole disk, so a partition shares its stick's
    // exclusion. A device without a USB parent is never excluded here.
    const auto disk = platform::wholeDiskOf(device, seams.sysRoot).value_or(device);
    const auto usb = platform::usbDeviceOf(disk, seams.sysRoot);
    if (!usb)
        return false;
    std::vector<std::u16string> ids;
    for (const std::string& id : platform::usbHardwareIds(*usb))
        ids.push_back(platform::toUtf16Lossy(id));
    return anyExcluded(seams.exclusions(), ids);
}

MediaVerdict unmountedVerdict(platform::DeviceNumber device, const PolicingSeams& seams)
{
    if (!seams.removable(device))
        return MediaVerdict::Serve;
    const std::uint32_t word = seams.policyWord();
    // The exclusion list is consulted only in block mode, since in any other mode the answer is
    // Serve anyway.
    if (rmpolicy::mode(word) != rmpolicy::ModeBlock || deviceExcluded(device, seams))
        return MediaVerdict::Serve;
    return MediaVerdict::Block;
}

std::string udevVerdict(const std::filesystem::path& node, const PolicingSeams& seams)
{
    const auto device = platform::blockDeviceNumber(node);
    if (!device)
        return {};
    return unmountedVerdict(*device, seams) == MediaVerdict::Block ? "UDISKS_IGNORE=1\n" : std::string();
}

MediaVerdict MediaPolice::verdictFor(platform::DeviceNumber device, const std::filesystem::path& mountPoint,
                                     bool excluded) const
{
    rmpolicy::VolumeFacts facts;
    facts.excluded = excluded || deviceExcluded(device, m_seams);
    // The descriptor from rootOf is a temporary that lives until the end of the statement below.
    // storedPath may name it as /proc/self/fd/N, so keeping just the path for a later statement
    // would leave it pointing at a closed descriptor.
    DriveBlock block{};
    // A drive block the filter cannot read is no reason to serve the volume as encrypted.
    facts.hasBlock = readDriveBlock(VolumeRoots::storedPath(volumeRoots().rootOf(mountPoint), mountPoint), block) ==
                     BlockRead::Present;
    return rmpolicy::volumeVerdict(m_seams.policyWord(), facts);
}

void MediaPolice::police(const std::vector<platform::MountEntry>& table, const std::set<std::uint32_t>& markedExcluded,
                         const std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>& diskOf)
{
    std::map<std::string, MediaVerdict> seen;
    for (const platform::MountEntry& entry : table) {
        // Mounts that show only a subfolder of a file system, such as bind mounts of one, and
        // those without a block device (major 0) are passed over.
        if (entry.root != "/" || entry.major == 0)
            continue;
        const platform::DeviceNumber device{entry.major, entry.minor};
        if (!m_seams.removable(device))
            continue;
        const std::filesystem::path mountPoint = entry.mountPoint;
        bool excluded = false;
        if (diskOf)
            if (const auto disk = diskOf(mountPoint))
                excluded = markedExcluded.count(*disk) != 0;
        const MediaVerdict verdict = verdictFor(device, mountPoint, excluded);
        const std::string k = key(device, mountPoint);
        seen[k] = verdict;
        const auto done = m_done.find(k);
        // The comparison is with the previous pass, not with entries already seen in this one.
        if (done != m_done.end() && done->second == verdict)
            continue;
        switch (verdict) {
        case MediaVerdict::Block:
            (void)m_seams.unmount(device, mountPoint);
            break;
        // The switch on the device also covers later mounts of it; the remount deals with the one
        // already in place.
        case MediaVerdict::ReadOnly:
            (void)m_seams.setReadOnly(device, true);
            (void)m_seams.remountReadOnly(mountPoint);
            break;
        case MediaVerdict::Serve:
            break;
        }
    }
    // Replacing the whole map forgets volumes that left the table, so a stick that is mounted
    // again after a pass without it is acted on anew.
    m_done = std::move(seen);
}

} // namespace zxp::folderfilter
