#include "services/service/DiskDescriber.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "clients/diskrecord/DriveSlotTable.h"
#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/layout/DriveLayout.h"
#include "platform/file/AtomicFile.h"
#include "platform/registry/Registry.h"
#include "platform/sys/BlockDevices.h"
#include "platform/sys/StorageBus.h"
#include "platform/sys/UniqueFd.h"
#include "platform/text/Text.h"
#include "services/service/FdeQueries.h"

namespace zxp::service {
namespace {

namespace fs = std::filesystem;
using diskmodel::DescribedEntry;
using diskmodel::DiskDescription;

constexpr std::size_t kFirstSector = 512;
// As much layout as the host's answer carries, so both give the same layout or both refuse it.
constexpr std::size_t kLayoutRoom = 3064;

std::string firstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// The bus of a block device in the storage bus numbers, from udev's view of it.
std::uint32_t blockBus(unsigned major, unsigned minor)
{
    const auto properties = platform::blockDeviceProperties(major, minor);
    if (!properties)
        return diskmodel::kBusUnknown;
    const auto property = [&properties](const char* name) {
        const auto it = properties->find(name);
        return it != properties->end() ? it->second : std::string();
    };
    const std::string idBus = property("ID_BUS");
    const std::string idPath = property("ID_PATH");
    const std::string name = fs::path(property("DEVNAME")).filename().string();
    if (idBus == "usb" || idPath.find("-usb-") != std::string::npos)
        return diskmodel::kBusUsb;
    if (idBus == "ieee1394")
        return diskmodel::kBus1394;
    if (name.rfind("nvme", 0) == 0 || idPath.find("-nvme-") != std::string::npos)
        return diskmodel::kBusNvme;
    if (name.rfind("mmcblk", 0) == 0 || property("ID_DRIVE_FLASH_SD") == "1")
        return diskmodel::kBusSd;
    if (idPath.find("-sas-") != std::string::npos)
        return diskmodel::kBusSas;
    if (idBus == "ata")
        return property("ID_ATA_SATA") == "1" ? diskmodel::kBusSata : diskmodel::kBusAta;
    return idBus == "scsi" ? diskmodel::kBusScsi : diskmodel::kBusUnknown;
}

// Where the block device is mounted (its whole file system); empty when it is not.
std::string mountPointOf(const fs::path& mountInfo, platform::DeviceNumber device)
{
    std::vector<std::uint8_t> text;
    if (readWholeFile(mountInfo, 1u << 22, text))
        return {};
    const auto mountPoint = platform::rootMountPoint(
        device, platform::parseMountInfo({reinterpret_cast<const char*>(text.data()), text.size()}));
    return mountPoint ? mountPoint->string() : std::string();
}

struct Probe
{
    std::string type, label, uuid;
};

// What libblkid finds at the entry: a file system's type, label and UUID. Nothing for anything that
// is not a file system (swap, raid members, an encrypted or empty partition).
std::optional<Probe> probeEntry(int fd, const diskmodel::NamedEntry& entry)
{
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr)
        return std::nullopt;
    std::optional<Probe> found;
    if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(entry.start),
                               static_cast<blkid_loff_t>(entry.length)) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID |
                                                     BLKID_SUBLKS_USAGE);
        const char* usage = nullptr;
        const char* type = nullptr;
        if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) == 0 &&
            blkid_probe_lookup_value(probe, "USAGE", &usage, nullptr) == 0 && std::string(usage) == "filesystem") {
            Probe p;
            p.type = type;
            const char* value = nullptr;
            if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0)
                p.label = value;
            if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0)
                p.uuid = value;
            found = p;
        }
    }
    blkid_free_probe(probe);
    return found;
}

} // namespace

std::vector<std::string> machineDisks(const DescribeOptions& options)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options.sysBlock, ec)) {
        // Whole disks have a device behind them; loop, RAM and mapper devices do not.
        if (fs::exists(entry.path() / "device", ec))
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> disks;
    for (const std::string& name : names)
        disks.push_back("/dev/" + name);
    disks.insert(disks.end(), options.images.begin(), options.images.end());
    return disks;
}

std::vector<std::string> machineDiskImages()
{
    using namespace win;
    std::vector<std::string> images;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client", 0, KEY_READ, &key) != 0)
        return images;
    DWORD type = 0;
    DWORD size = 0;
    std::u16string value;
    if (RegQueryValueExW(key, u"DiskImages", nullptr, &type, nullptr, &size) == 0 && type == REG_MULTI_SZ &&
        size % 2 == 0 && size <= 64 * 1024) {
        value.resize(size / 2);
        if (RegQueryValueExW(key, u"DiskImages", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != 0)
            value.clear();
    }
    RegCloseKey(key);
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t end = std::min(value.find(u'\0', at), value.size());
        // Only absolute paths name an image; anything else is not one the host could be given.
        if (const auto path = platform::toUtf8(std::u16string_view(value).substr(at, end - at));
            path && !path->empty() && (*path)[0] == '/')
            images.push_back(*path);
        at = end + 1;
    }
    return images;
}

std::uint32_t machineImageBus()
{
    using namespace win;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zentrox\\Client\\Client", 0, KEY_READ, &key) != 0)
        return diskmodel::kBusFileBacked;
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS st =
        RegQueryValueExW(key, u"ImageDiskBusType", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Bus numbers end at 17 (NVMe); anything else is not a bus a caller could compare with.
    if (st != 0 || type != REG_DWORD || size != sizeof value || value > diskmodel::kBusNvme)
        return diskmodel::kBusFileBacked;
    return value;
}

std::uint32_t readDiskLayout(const std::string& path, std::uint64_t& length, std::vector<std::uint8_t>& block,
                             std::uint32_t* readError)
{
    block.clear();
    length = 0;
    std::uint32_t ignored = 0;
    std::uint32_t& error = readError != nullptr ? *readError : ignored;
    error = 0;
    const auto failed = [] { return static_cast<std::uint32_t>(errno != 0 ? errno : EIO); };
    errno = 0;
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = failed();
        return fde::kResultDiskNotFound;
    }
    disk::SectorSource source;
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        int sectorSize = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd.get(), BLKSSZGET, &sectorSize) != 0 ||
            sectorSize < 512 || sectorSize > 65536) {
            error = failed();
            return codes::service::DriverRequestFailed;
        }
        length = bytes;
        source.sectorSize = static_cast<std::uint32_t>(sectorSize);
    } else if (S_ISREG(st.st_mode)) {
        length = static_cast<std::uint64_t>(st.st_size);
    } else {
        return fde::kResultDiskNotFound;
    }
    source.totalSectors = length / source.sectorSize;
    source.read = [&fd, &source](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
        const std::size_t bytes = std::size_t{count} * source.sectorSize;
        return lba + count <= source.totalSectors &&
               ::pread(fd.get(), out, bytes, static_cast<off_t>(lba * source.sectorSize)) ==
                   static_cast<ssize_t>(bytes);
    };
    std::vector<std::uint8_t> sector0(source.sectorSize);
    errno = 0;
    if (source.totalSectors == 0 || !source.read(0, 1, sector0.data())) {
        error = failed();
        return codes::service::DriverRequestFailed;
    }
    std::vector<std::uint8_t> layout(kLayoutRoom);
    const std::uint32_t size = disk::BuildDriveLayout(source, sector0.data(), layout);
    if (size == 0)
        return fde::kResultOutOfRange; // no partition table to describe
    if (size > layout.size())
        return fde::kResultLayoutTooLarge;
    block.assign(sector0.begin(), sector0.begin() + kFirstSector);
    block.insert(block.end(), layout.begin(), layout.begin() + size);
    return 0;
}

std::uint32_t diskLayout(FdeControl& host, std::uint32_t disk, const DescribeOptions& options, std::uint64_t& length,
                         std::vector<std::uint8_t>& block, FdeControl* probe)
{
    std::string path;
    bool noHost = false;
    if (fdeLowerDevice(probe != nullptr ? *probe : host, disk, path, noHost) == 0 || !noHost)
        return fdeDiskLayout(host, disk, length, block);
    // No host: the machine's disk of that number, read by the service itself.
    const std::vector<std::string> disks = machineDisks(options);
    if (disk >= disks.size())
        return fde::kResultDiskNotFound;
    return readDiskLayout(disks[disk], length, block);
}

std::uint32_t describeDisk(FdeControl& host, std::uint32_t disk, DriveSlots& slots, const DescribeOptions& options,
                           DiskDescription& d)
{
    d = {};
    d.disk = disk;
    bool noHost = false;
    std::uint64_t length = 0;
    std::vector<std::uint8_t> block;
    if (const std::uint32_t st = fdeLowerDevice(host, disk, d.path, noHost); st != 0) {
        // Without a host the machine's own disks are numbered in the order the host would serve them.
        if (!noHost)
            return st;
        const std::vector<std::string> disks = machineDisks(options);
        if (disk >= disks.size())
            return fde::kResultDiskNotFound;
        d.path = disks[disk];
        // Its entries come from its own tables; a disk that shows none is described without them,
        // and one that could not be read says why.
        std::uint64_t ownLength = 0;
        if (readDiskLayout(d.path, ownLength, block, &d.readError) != 0)
            block.clear();
    } else {
        const std::uint32_t layoutResult = fdeDiskLayout(host, disk, length, block);
        if (layoutResult != 0 && layoutResult != fde::kResultLayoutTooLarge)
            return layoutResult;
    }
    d.length = length;

    platform::UniqueFd fd(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {};
    const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
    // A disk the service may not open (a device policy, a container) is still the disk it is: its
    // size and kind come from the system's own description, never an empty image file.
    const bool known = opened || ::stat(d.path.c_str(), &st) == 0;
    const int unseen = known ? 0 : errno;
    const bool blockDevice = known && S_ISBLK(st.st_mode);
    // A path the service cannot even find (an image in a home or temporary folder, which the service's
    // unit does not see) is not known to be read-only, nor to hold no file systems: it says so.
    d.readOnly = known && ::access(d.path.c_str(), W_OK) != 0;
    if (!known && d.readError == 0)
        d.readError = static_cast<std::uint32_t>(unseen != 0 ? unseen : ENOENT);
    if (blockDevice) {
        d.major = ::major(st.st_rdev);
        d.minor = ::minor(st.st_rdev);
        const fs::path sys = options.sysRoot / "dev/block" / (std::to_string(d.major) + ":" + std::to_string(d.minor));
        d.removable = firstLine(sys / "removable") == "1";
        d.readOnly = d.readOnly || firstLine(sys / "ro") == "1";
        const unsigned long sectorSize =
            std::strtoul(firstLine(sys / "queue" / "logical_block_size").c_str(), nullptr, 10);
        d.sectorSize = sectorSize >= 512 && sectorSize <= 65536 ? static_cast<std::uint32_t>(sectorSize) : 512;
        if (noHost)
            d.length = std::strtoull(firstLine(sys / "size").c_str(), nullptr, 10) * 512;
        d.vendor = firstLine(sys / "device" / "vendor");
        d.model = firstLine(sys / "device" / "model");
        // The kernel's own tree names the bus the way the driver host sees it, udev or not.
        const auto facts = platform::storageFactsOf({d.major, d.minor}, options.sysRoot);
        d.bus = facts && facts->bus != platform::storagebus::Unknown ? facts->bus : blockBus(d.major, d.minor);
    } else {
        d.bus = options.imageBus;
        d.sectorSize = 512;
        d.vendor = "Zentrox+";
        d.model = "Disk image";
        if (known) {
            d.major = ::major(st.st_dev);
            d.minor = ::minor(st.st_dev);
            if (noHost)
                d.length = static_cast<std::uint64_t>(st.st_size);
        }
    }

    const std::uint64_t handedOut = slots.handedOut();
    const auto layout =
        block.size() > kFirstSector ? std::span(block).subspan(kFirstSector) : std::span<const std::uint8_t>();
    for (const diskmodel::NamedEntry& entry : diskmodel::namedLayoutEntries(layout, d.path)) {
        if (d.entries.size() == diskmodel::kMaxDescribedEntries)
            break;
        DescribedEntry described;
        described.start = entry.start;
        described.length = entry.length;
        const std::string& key = entry.name;
        const auto probe = opened ? probeEntry(fd.get(), entry) : std::nullopt;
        if (probe) {
            described.fsType = probe->type;
            described.label = probe->label;
            described.uuid = probe->uuid;
            described.slot = slots.slotFor(key);
            if (const auto device = platform::deviceShowing(d.path, entry.start))
                described.mountPoint = mountPointOf(options.mountInfo, *device);
        } else {
            // A partition under encryption shows no file system on the lower device: it keeps the
            // letter it had, and gets none it never had.
            described.slot = slots.existingSlot(key);
        }
        d.entries.push_back(std::move(described));
    }
    // A letter given now is one the driver host does not know yet: its volumes follow the table.
    if (!noHost && slots.handedOut() != handedOut) {
        fde::client::FdeRequest refresh;
        refresh.setU32(fde::kRecordParameters, 2);
        host.send(FdeDevice::Private, fde::IOCTL_ZXPFDE_REFRESHDISKS, refresh);
    }
    return 0;
}

} // namespace zxp::service
