#include "enterprise/sysinfo/DiskModel.h"

#include "base/ByteOrder.h"
#include "common/diskmodel/Partition.h"
#include "formats/disk/BlockCrc.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zxp::sysinfo {

namespace {

namespace dm = diskmodel;

// The driver host numbers its disks within a table of this many.
constexpr std::uint32_t kHostDiskNumbers = 64;
constexpr std::size_t kFirstSector = 512;
constexpr std::size_t kLayoutHead = 48;
constexpr std::size_t kEntrySize = 144;
// Fields of one layout entry.
constexpr std::size_t kStyleAt = 0;
constexpr std::size_t kStartAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kNumberAt = 24;
constexpr std::size_t kMbrTypeAt = 32;
constexpr std::size_t kBootIndicatorAt = 33;
constexpr std::size_t kHiddenAt = 36;
constexpr std::size_t kGptTypeAt = 32;
constexpr std::size_t kGptIdAt = 48;
constexpr std::size_t kGptAttributesAt = 64;
constexpr std::uint32_t kFirstLogicalBit = 4;
constexpr std::uint32_t kBitsInMask = 32;

bool isExtended(std::uint8_t type)
{
    return type == 0x05 || type == 0x0F;
}

dm::Guid guidAt(const std::uint8_t* p)
{
    dm::Guid g{};
    std::copy_n(p, g.size(), g.begin());
    return g;
}

// The fields of an entry that make its checksum, in the order the server computes it.
std::uint32_t foldEntry(std::uint32_t crc, const std::uint8_t* e, std::uint32_t style)
{
    crc = disk::Crc32Update(crc, e + kStyleAt, 4);
    crc = disk::Crc32Update(crc, e + kStartAt, 8);
    crc = disk::Crc32Update(crc, e + kLengthAt, 8);
    crc = disk::Crc32Update(crc, e + kNumberAt, 4);
    if (style == dm::kStyleGpt) {
        crc = disk::Crc32Update(crc, e + kGptIdAt, 16);
        crc = disk::Crc32Update(crc, e + kGptTypeAt, 16);
        return disk::Crc32Update(crc, e + kGptAttributesAt, 8);
    }
    crc = disk::Crc32Update(crc, e + kMbrTypeAt, 1);
    return disk::Crc32Update(crc, e + kBootIndicatorAt, 1);
}

DiskPartition partitionOf(const std::uint8_t* e, std::uint32_t style)
{
    DiskPartition p;
    p.style = style;
    p.start = static_cast<std::int64_t>(loadLe64(e + kStartAt));
    p.length = static_cast<std::int64_t>(loadLe64(e + kLengthAt));
    p.number = loadLe32(e + kNumberAt);
    if (style == dm::kStyleGpt) {
        p.typeGuid = guidAt(e + kGptTypeAt);
        p.idGuid = guidAt(e + kGptIdAt);
        p.attributes = loadLe64(e + kGptAttributesAt);
        p.recognized = true;
        p.encryptable = p.typeGuid == dm::kBasicDataType;
    } else {
        p.mbrType = e[kMbrTypeAt];
        p.hiddenSectors = loadLe32(e + kHiddenAt);
        p.recognized = dm::IsKnownMbrType(p.mbrType);
        p.encryptable = p.recognized;
    }
    return p;
}

// A selection names 32 partitions: one past them gets no bit and cannot be chosen.
void giveBit(DiskPartition& p, std::uint32_t index)
{
    if (index < kBitsInMask) {
        p.bit = 1u << index;
    } else {
        p.bit = 0;
        p.encryptable = false;
    }
}

// The encryptable hint and the dynamic flag, from the partitions in layout order.
void walkPartitions(ModelDisk& disk)
{
    disk.encryptableHint = true;
    for (const DiskPartition& p : disk.layout.partitions) {
        if (disk.layout.style == dm::kStyleGpt) {
            if (p.typeGuid == dm::kLdmMetadataType || p.typeGuid == dm::kLdmDataType)
                disk.dynamic = true;
        } else {
            disk.dynamic = p.mbrType == 0x42;
            if (!dm::IsKnownMbrType(p.mbrType)) {
                disk.encryptableHint = false;
                break;
            }
        }
    }
}

// The device's place in sysfs, which names it as the device path names a Windows disk; an image
// file the host serves is named by its path.
std::string pdoOf(const SystemSources& src, const dm::DiskDescription& d)
{
    // An image's numbers are those of the file system holding it, which names no disk.
    if (d.major != 0 && d.path.rfind("/dev/", 0) == 0) {
        std::error_code ec;
        const std::filesystem::path sys = std::filesystem::canonical(src.root / "sys", ec);
        const std::filesystem::path link =
            src.root / "sys/dev/block" / (std::to_string(d.major) + ":" + std::to_string(d.minor));
        const std::filesystem::path device = std::filesystem::canonical(link, ec);
        if (!ec) {
            const auto [end, unused] = std::mismatch(sys.begin(), sys.end(), device.begin(), device.end());
            if (end == sys.end())
                return "/" + std::filesystem::relative(device, src.root, ec).generic_string();
        }
    }
    return d.path;
}

void attachVolumes(const dm::DiskDescription& d, ModelDisk& disk)
{
    for (const dm::DescribedEntry& entry : d.entries) {
        if (entry.slot < 2 || entry.slot > 25)
            continue;
        for (DiskPartition& p : disk.layout.partitions) {
            if (p.volume >= 0 || static_cast<std::uint64_t>(p.start) != entry.start)
                continue;
            p.volume = static_cast<int>(disk.volumes.size());
            disk.volumes.push_back({static_cast<char>('A' + entry.slot), entry.label, entry.fsType, entry.uuid});
            break;
        }
    }
}

} // namespace

std::uint32_t foldWord(std::uint32_t crc, std::uint32_t value)
{
    std::uint8_t bytes[4];
    storeLe32(bytes, value);
    return disk::Crc32Update(crc, bytes, sizeof bytes);
}

bool readLayoutRecord(std::span<const std::uint8_t> layout, DiskLayout& out)
{
    out = DiskLayout{};
    if (layout.size() < kLayoutHead)
        return false;
    const std::uint32_t style = loadLe32(layout.data());
    out.style = style <= dm::kStyleRaw ? style : dm::kStyleRaw;
    // Only the entries the bytes hold, whatever the count says.
    const std::size_t count =
        std::min<std::size_t>(loadLe32(layout.data() + 4), (layout.size() - kLayoutHead) / kEntrySize);
    std::uint32_t k = 0;
    std::uint32_t logical = kFirstLogicalBit;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = layout.data() + kLayoutHead + i * kEntrySize;
        const auto start = static_cast<std::int64_t>(loadLe64(e + kStartAt));
        const auto length = static_cast<std::int64_t>(loadLe64(e + kLengthAt));
        if (out.style == dm::kStyleGpt) {
            out.checksum = foldEntry(out.checksum, e, dm::kStyleGpt);
            if (length == 0)
                continue;
            DiskPartition p = partitionOf(e, dm::kStyleGpt);
            giveBit(p, k++);
            out.partitions.push_back(p);
        } else if (out.style == dm::kStyleMbr) {
            const std::uint8_t type = e[kMbrTypeAt];
            if (type == 0)
                continue;
            out.checksum = foldEntry(out.checksum, e, dm::kStyleMbr);
            if (isExtended(type)) {
                out.hasExtended = true;
                out.extendedStart = start;
                out.extendedEnd = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                                            static_cast<std::uint64_t>(length) - 1);
                ++k;
                continue;
            }
            if (length == 0)
                continue;
            DiskPartition p = partitionOf(e, dm::kStyleMbr);
            if (out.hasExtended && start >= out.extendedStart && start <= out.extendedEnd) {
                p.inExtended = true;
                giveBit(p, logical++);
            } else {
                giveBit(p, k++);
            }
            out.partitions.push_back(p);
        }
    }
    return true;
}

void populateDiskModel(const SystemSources& src, DiskModel& model)
{
    model = DiskModel{};
    for (std::uint32_t number = 0; number < kHostDiskNumbers; ++number) {
        std::vector<std::uint8_t> record;
        dm::DiskDescription d;
        if (src.diskDescription(number, record) != 0 || !dm::readDiskDescription(record, d) || d.disk != number)
            continue;
        ModelDisk disk;
        disk.number = number;
        disk.pdo = pdoOf(src, d);
        disk.friendlyName = d.vendor.empty() ? d.model : d.model.empty() ? d.vendor : d.vendor + " " + d.model;
        disk.busType = d.bus;
        disk.removable = d.removable;
        disk.bytesPerSector = d.sectorSize;
        disk.readError = d.readError;
        std::vector<std::uint8_t> block;
        std::uint64_t length = 0;
        // A disk whose layout cannot be had stays raw, without partitions, of the length the
        // service measured.
        disk.lengthBytes = d.length;
        if (src.layoutInfo(number, block, length) == 0 && block.size() > kFirstSector &&
            readLayoutRecord(std::span(block).subspan(kFirstSector), disk.layout))
            disk.lengthBytes = length;
        disk.sectorCount = disk.bytesPerSector != 0 ? disk.lengthBytes / disk.bytesPerSector : 0;
        walkPartitions(disk);
        // What could not be read cannot be encrypted.
        if (disk.readError != 0)
            disk.encryptableHint = false;
        attachVolumes(d, disk);
        model.fullDiskInfoHash = foldWord(model.fullDiskInfoHash, disk.layout.checksum);
        model.disks.emplace(number, std::move(disk));
    }
    model.populated = true;
    std::uint32_t named[4] = {kNotNamed, kNotNamed, kNotNamed, kNotNamed};
    if (src.systemDisks(named) == 0) {
        model.bootDisk = named[0];
        model.bootPartition = named[1];
        model.systemDisk = named[2];
        model.systemPartition = named[3];
    }
}

} // namespace zxp::sysinfo
