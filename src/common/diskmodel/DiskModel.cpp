/*
 * Builds a model of the machine's disks, their partitions and their lettered volumes from records
 * a disk service supplies. Refresh collects the descriptions, creates a disk object for each path
 * it does not know yet, and then ties volumes to partitions by equal starting offsets. Creating a
 * disk reads its layout block, gives each partition a selection bit and decides whether the disk
 * is supported. Disks own their partitions and volumes; the links between these are plain pointers
 * that each Refresh renews. The Find functions search what the last Refresh left.
 */
#include "common/diskmodel/DiskModel.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>

#include "base/ByteOrder.h"
#include "base/codes/DiskModelCodes.h"

namespace zxp::diskmodel {
namespace {

namespace codes = zxp::codes::diskmodel;

constexpr std::size_t kFirstSectorSize = 512;
constexpr std::size_t kLayoutHead = 48;
// Offsets from the start of one layout entry, not from the start of the layout.
constexpr std::size_t kEntryStartAt = 8;
constexpr std::size_t kEntryLengthAt = 16;
constexpr std::size_t kEntryMbrTypeAt = 32;
constexpr std::uint32_t kRemovableMedia = 11;
constexpr std::uint32_t kFixedMedia = 12;
constexpr std::uint32_t kFirstLetter = 2; // C: A and B are never disks' letters
constexpr std::uint32_t kLastLetter = 25; // Z

// Moves to the next selection bit: 1, 2, 4 and so on, with 0x80000000 going round to 1.
// walkPartitions looks for the clashes this can cause.
std::uint32_t rotate(std::uint32_t bit)
{
    return std::rotl(bit, 1);
}

// The two MBR types of an extended partition, 0x05 with CHS and 0x0F with LBA addressing.
bool isExtended(std::uint8_t type)
{
    return type == 0x05 || type == 0x0F;
}

} // namespace

CPhysicalDisk::CPhysicalDisk(CDiskModel& owner, std::string devicePath, const DiskDescription& description)
    : path(std::move(devicePath)), model(&owner)
{
    // The status is dropped here: a disk whose layout cannot be read still becomes an object, but
    // without partitions.
    Query(description);
}

// Does its work once; after a success further calls return 0 at once. After a failure it can be
// called again, and since readLayout makes all its checks before it adds the first partition, a
// second try does not list partitions twice.
std::uint32_t CPhysicalDisk::Query(const DiskDescription& d)
{
    if (queried)
        return 0;
    // The service measured the device; a disk without a sector size has no geometry to go on.
    if (d.sectorSize == 0)
        return codes::BootDiskNotFound;
    geometryRead = true;
    bytesPerSector = d.sectorSize;
    geometrySectorCount = d.length / d.sectorSize;
    mediaType = d.removable ? kRemovableMedia : kFixedMedia;
    busType = d.bus;
    removable = d.removable;
    vendorId = d.vendor;
    productId = d.model;
    displayName = vendorId + productId;
    diskNumber = d.disk;
    writable = !d.readOnly;
    readError = d.readError;
    // The service's measure stands until the layout brings the host's own.
    diskLength = d.length;
    const std::uint32_t st = readLayout();
    // Worked out after readLayout because that may replace diskLength, and before the status check
    // so that a disk without a usable layout has a sector count too.
    sectorCount = bytesPerSector != 0 ? diskLength / bytesPerSector : 0;
    if (st != 0)
        return st;
    walkPartitions();
    queried = true;
    return 0;
}

// Reads one block: the disk's first sector, then the layout head, then the entries. Entries that
// are empty or of no use are left out, so a partition's index in the list can differ from its
// entry's index in the layout.
std::uint32_t CPhysicalDisk::readLayout()
{
    std::vector<std::uint8_t> block;
    std::uint64_t length = 0;
    if (const std::uint32_t st = model->service().layout(diskNumber, block, length); st != 0)
        return st;
    diskLength = length;
    // Every count and offset comes from the disk: an answer too short for its own head, or one that
    // names more entries than it carries, is no layout at all.
    if (block.size() < kFirstSectorSize + kLayoutHead)
        return codes::BootDiskNotFound;
    firstSector = SecureBuffer(kFirstSectorSize);
    std::copy_n(block.begin(), kFirstSectorSize, firstSector.data());
    const std::uint8_t* layout = block.data() + kFirstSectorSize;
    const std::size_t room = block.size() - kFirstSectorSize;
    const std::uint32_t style = loadLe32(layout);
    const std::uint64_t count = loadLe32(layout + 4);
    // Dividing the room instead of multiplying the count avoids overflow, and the size check above
    // keeps room - kLayoutHead from going below zero. With room for three entries, a count of 4 is
    // refused.
    if (style > kStyleRaw || count > (room - kLayoutHead) / kLayoutEntrySize)
        return codes::BootDiskNotFound;
    partitionStyle = style;

    // Primary and GPT partitions take bits from bit 0 up, logical drives from bit 4 up, as an MBR
    // has four primary slots. Two primaries, an extended one and two logical drives give 1 and 2,
    // 4 for the container, then 16 and 32.
    std::uint32_t primary = 1;
    std::uint32_t logical = 16;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = layout + kLayoutHead + i * kLayoutEntrySize;
        const auto start = static_cast<std::int64_t>(loadLe64(entry + kEntryStartAt));
        const auto size = static_cast<std::int64_t>(loadLe64(entry + kEntryLengthAt));
        std::unique_ptr<CPartition> partition;
        if (style == kStyleGpt) {
            if (size == 0)
                continue;
            partition = std::make_unique<CPartition_GPT>(*this, entry, primary);
            primary = rotate(primary);
        } else if (style == kStyleMbr) {
            const std::uint8_t type = entry[kEntryMbrTypeAt];
            if (type == 0)
                continue;
            if (isExtended(type)) {
                // The first extended entry is the container; the later ones link its logical drives.
                if (!hasExtended && start >= 0 && size > 0 && size <= INT64_MAX - start) {
                    hasExtended = true;
                    extendedFirst = start;
                    // The last byte inside the container: start 1000 and size 500 give 1499. The
                    // test against INT64_MAX - start keeps this sum from overflowing.
                    extendedLast = start + size - 1;
                    // The container uses up a primary bit although no partition object is made for
                    // it, so the primaries after it keep the bit of their slot.
                    primary = rotate(primary);
                }
                continue;
            }
            if (size == 0)
                continue;
            // A logical drive is known only by starting inside the container, so the container's
            // entry has to come before its drives in the layout.
            if (hasExtended && start >= extendedFirst && start <= extendedLast) {
                partition = std::make_unique<CPartition_MBR>(*this, entry, logical);
                partition->inExtended = true;
                logical = rotate(logical);
            } else {
                partition = std::make_unique<CPartition_MBR>(*this, entry, primary);
                primary = rotate(primary);
            }
        } else {
            continue;
        }
        partition->Initialise();
        partitions.push_back(std::move(partition));
    }
    return 0;
}

void CPhysicalDisk::walkPartitions()
{
    supported = true;
    std::uint32_t bitsTaken = 0;
    for (const auto& partition : partitions) {
        if (partitionStyle == kStyleGpt) {
            if (partition->typeGuid == kLdmMetadataType || partition->typeGuid == kLdmDataType)
                dynamic = true;
        } else if (partitionStyle == kStyleMbr) {
            dynamic = partition->mbrType == 0x42;
            // On an MBR disk a single partition that cannot be encrypted rules out the whole disk,
            // and the walk ends there.
            if (!partition->IsEncryptable()) {
                supported = false;
                break;
            }
        }
    }
    // The bits come round after 32: a GPT disk past 32 partitions, or an MBR disk past 28 logical
    // drives (they start at bit 4), would give two partitions one bit, or a logical drive a primary's
    // bit, and a selection would name the wrong partition. Such a disk is not offered.
    const auto logicalDrives = std::count_if(partitions.begin(), partitions.end(),
                                             [](const auto& partition) { return partition->inExtended; });
    if ((partitionStyle == kStyleGpt && partitions.size() > 32) || logicalDrives > 28)
        supported = false;
    // Catches clashes the counts above do not: five primaries take 1, 2, 4, 8 and 16, and 16 is
    // also the first logical drive's bit.
    for (const auto& partition : partitions) {
        if ((bitsTaken & partition->bit) != 0)
            supported = false;
        bitsTaken |= partition->bit;
    }
}

CDiskModel::CDiskModel(DiskService& service) : m_service(service)
{
    OpenControlDevice();
}

CDiskModel::~CDiskModel() = default;

// Only success is remembered, so a failed open, such as one during construction, is tried again at
// the next call.
std::uint32_t CDiskModel::OpenControlDevice()
{
    if (m_controlOpened)
        return 0;
    if (m_service.openControlDevice() != 0)
        return codes::ControlDeviceClosed;
    m_controlOpened = true;
    return 0;
}

std::uint32_t CDiskModel::Refresh()
{
    // Every disk is asked before anything changes, so a refresh that fails keeps the model whole.
    std::vector<DiskDescription> found;
    // The loop goes one number past the last allowed disk. If a disk answers there, the refresh
    // fails before the model has been changed.
    for (std::uint32_t number = 0; number <= kMaxDisks; ++number) {
        std::vector<std::uint8_t> record;
        if (m_service.description(number, record) != 0)
            continue;
        if (number == kMaxDisks)
            return codes::TooManyDisks;
        DiskDescription d;
        // A record that cannot be read, names another disk number or has no path is passed over;
        // it does not fail the refresh.
        if (!readDiskDescription(record, d) || d.disk != number || d.path.empty())
            continue;
        found.push_back(std::move(d));
    }

    std::set<std::string> present;
    for (const DiskDescription& d : found)
        present.insert(d.path);
    // Disks are recognised by path. One that is gone is erased with its partitions and volumes, so
    // pointers to it end here; one that is still present keeps its object and is not queried
    // again.
    if (m_built) {
        for (auto it = m_disks.begin(); it != m_disks.end();)
            it = present.count(it->second->path) == 0 ? m_disks.erase(it) : std::next(it);
    }
    for (const DiskDescription& d : found) {
        const bool known = std::any_of(m_disks.begin(), m_disks.end(),
                                       [&d](const auto& entry) { return entry.second->path == d.path; });
        if (known)
            continue;
        auto disk = std::make_unique<CPhysicalDisk>(*this, d.path, d);
        if (disk->diskNumber == kUnknownDisk)
            continue;
        m_disks[disk->diskNumber] = std::move(disk);
    }

    // Volumes are read anew each time: a partition never points at a volume of an earlier refresh.
    std::uint32_t mask = 0;
    for (auto& [number, disk] : m_disks) {
        // The partitions' pointers are cleared first because the volumes they point at are
        // destroyed with the map's content below.
        for (auto& partition : disk->partitions)
            partition->volume = nullptr;
        disk->volumes.clear();
    }
    for (const DiskDescription& d : found) {
        CPhysicalDisk* disk = FindDiskByNumber(d.disk);
        // The number may now belong to another device than the one the model holds under it;
        // volumes are attached only when the path agrees as well.
        if (disk == nullptr || disk->path != d.path)
            continue;
        for (const DescribedEntry& entry : d.entries) {
            // `mask` has one bit per letter, slot 2 (C) being 0x4. It covers all disks, so a
            // letter goes to the first volume that claims it.
            if (entry.slot < kFirstLetter || entry.slot > kLastLetter || (mask & (1u << entry.slot)) != 0)
                continue;
            auto volume = std::make_unique<CVolume>(*this, entry.slot);
            volume->Open(d, entry);
            // Volumes are keyed by starting offset, so a second one at the same offset is dropped.
            // This comes before the letter is marked, which leaves the letter free for another
            // entry.
            if (!volume->valid || disk->volumes.count(volume->startingOffset) != 0)
                continue;
            mask |= 1u << entry.slot;
            volume->disk = disk;
            for (std::size_t i = 0; i < disk->partitions.size(); ++i) {
                CPartition& partition = *disk->partitions[i];
                if (partition.startingOffset == volume->startingOffset && partition.volume == nullptr) {
                    // Counts from 1 in the disk's partition list: a match at index 2 gives 3. A
                    // volume without a match is still kept.
                    volume->partitionNumber = static_cast<std::uint32_t>(i + 1);
                    partition.volume = volume.get();
                    break;
                }
            }
            // Moving the unique_ptr into the map does not move the volume itself, so the pointer
            // just stored in the partition stays good.
            disk->volumes.emplace(volume->startingOffset, std::move(volume));
        }
    }
    if (mask != 0)
        m_driveMask = mask;
    m_built = true;
    return 0;
}

CPhysicalDisk* CDiskModel::FindDiskByNumber(std::uint32_t number) const
{
    const auto it = m_disks.find(number);
    return it != m_disks.end() ? it->second.get() : nullptr;
}

// `number` is written only on success. When isEfi gives 0, the answer is the first GPT disk met
// that has an EFI system partition; otherwise the service is asked for the boot disk.
std::uint32_t CDiskModel::FindBootDisk(std::uint32_t& number) const
{
    if (m_service.isEfi() != 0) {
        std::uint32_t disk = 0;
        if (m_service.biosBootDisk(disk) != 0)
            return codes::BootDiskNotFound;
        number = disk;
        return 0;
    }
    for (const auto& [diskNumber, disk] : m_disks) {
        for (const auto& partition : disk->partitions) {
            if (disk->partitionStyle == kStyleGpt && partition->typeGuid == kEfiSystemType) {
                number = diskNumber;
                return 0;
            }
        }
    }
    return codes::BootDiskNotFound;
}

// Compares `letter` with the first character of each root path exactly, so case matters. On
// failure `found` is null, and the code tells whether some disk is dynamic, which may be why the
// letter is missing. The disk stays owned by the model and can go at the next Refresh.
std::uint32_t CDiskModel::FindDiskOfDriveLetter(char16_t letter, CPhysicalDisk*& found) const
{
    found = nullptr;
    bool anyDynamic = false;
    for (const auto& [number, disk] : m_disks) {
        anyDynamic = anyDynamic || disk->dynamic;
        for (const auto& [offset, volume] : disk->volumes) {
            if (!volume->rootPath.empty() && volume->rootPath[0] == letter) {
                found = disk.get();
                return 0;
            }
        }
    }
    return anyDynamic ? codes::LetterNotFoundDynamic : codes::LetterNotFound;
}

CDiskModel& TheDiskModel()
{
    // Built at the first call, and the language makes that safe when threads race for it; later
    // calls on the model do not get that protection.
    static CDiskModel model(serviceClient());
    return model;
}

} // namespace zxp::diskmodel
