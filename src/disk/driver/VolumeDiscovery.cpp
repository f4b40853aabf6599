/*
 * Rebuilds a disk's discovered volume records by joining the drive-slot table, which maps letter
 * indexes to partition names, with the partitions in the disk's own layout. Matches go into the
 * disk's volume table through RegisterVolume, and the letter lookup then searches those tables. A
 * new table or layout therefore shows up in lookups after the next refresh, not before. Folder
 * mapping works from a single record and looks up the mounts anew unless the caller passes them
 * in.
 */
#include "disk/driver/VolumeDiscovery.h"

#include <algorithm>
#include <vector>

#include "clients/diskrecord/DriveSlotTable.h"
#include "devices/kernel/System.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/ImageLayout.h"
#include "formats/disk/Bytes.h"
#include "platform/Environment.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::size_t kLayoutRoom = 4096;
constexpr std::uint8_t kNotFat = 255; // what a GPT partition counts as

bool readTable(const std::filesystem::path& path, diskmodel::DriveSlotMap& slots)
{
    std::vector<std::uint8_t> bytes;
    if (readWholeFile(path, diskmodel::kMaxDriveSlotTable, bytes, false))
        return false;
    return diskmodel::parseDriveSlots({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, slots);
}

} // namespace

std::filesystem::path DriveSlotTablePath()
{
    return platform::placePath(platform::Place::MachineState) / "drive-slots";
}

std::size_t RefreshDiskVolumes(ZxpFdeDisk& disk, const std::filesystem::path& table)
{
    // Runs before the early returns, so a disk whose name, table, first sector or layout cannot be
    // had ends up without discovered records instead of with stale ones. The type test spares
    // volumes that other code registered.
    disk.volumes.removeIf([](const ZxpFdeVolume& v) { return dynamic_cast<const DiscoveredVolume*>(&v) != nullptr; });
    diskmodel::DriveSlotMap slots;
    const auto device = platform::toUtf8(LowerDeviceName(disk));
    if (!device || device->empty() || !readTable(table, slots) || slots.empty())
        return 0;
    std::uint8_t sector0[512] = {};
    if (!NT_SUCCESS(ReadSectors(disk, 0, 1, sector0, SL_OVERRIDE_VERIFY_VOLUME, 0)))
        return 0;
    std::vector<std::uint8_t> layout(kLayoutRoom, 0);
    std::uint32_t size = 0;
    if (!NT_SUCCESS(ReadDriveLayout(disk, sector0, layout, size)))
        return 0;
    const bool gpt = zxp::loadLe32(layout.data()) == 1;
    // An unset sector size counts as 512, which also keeps the divisions below from dividing by
    // zero.
    const std::uint32_t sectorSize = disk.sectorSize != 0 ? disk.sectorSize : 512;
    std::size_t found = 0;
    for (const diskmodel::NamedEntry& entry : diskmodel::namedLayoutEntries({layout.data(), size}, *device)) {
        const auto slot =
            std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.second == entry.name; });
        if (slot == slots.end())
            continue;
        // A 48-byte header precedes partition records of 144 bytes: index 2 starts at 48 + 144 * 2
        // = 336.
        const std::uint8_t* record = layout.data() + 48 + 144 * entry.index;
        auto volume = std::make_shared<DiscoveredVolume>();
        // The key is the first sector: a start of 1048576 bytes with 512-byte sectors gives 2048.
        volume->key = static_cast<std::int64_t>(entry.start / sectorSize);
        volume->index = static_cast<std::uint8_t>(slot->first);
        volume->startingOffset = entry.start;
        volume->length = entry.length;
        volume->partitionNumber = static_cast<std::uint32_t>(entry.index + 1);
        volume->partitionType = entry.mbrType;
        // Byte 33 is the boot indicator in an MBR record only; in a GPT record it lies inside the
        // type GUID.
        volume->bootIndicator = gpt ? 0 : record[33];
        std::copy_n(record, volume->partitionRecord.size(), volume->partitionRecord.begin());
        std::uint8_t boot[512] = {};
        // A failed read leaves firstDataSector at 0, and the volume is registered all the same.
        if (NT_SUCCESS(ReadDecryptedSector(disk, entry.start / sectorSize, boot)))
            volume->firstDataSector = FatFirstDataSector(gpt ? kNotFat : entry.mbrType, boot);
        // A volume that stayed in the table may already hold this key; the partition is then
        // refused and not counted.
        if (NT_SUCCESS(RegisterVolume(disk, volume)))
            ++found;
    }
    return found;
}

void RefreshAllVolumes(CZXPFDE_Driver& context)
{
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        ZxpFdeDisk* disk = context.disks[slot].load();
        if (disk != nullptr && !disk->removing.load())
            ZxpFdeLog("Disk %u: %zu volumes", disk->diskNumber, RefreshDiskVolumes(*disk));
    }
}

std::shared_ptr<ZxpFdeVolume> FindVolumeByLetter(CZXPFDE_Driver& context, char letter)
{
    if (letter < 'A' || letter > 'Z')
        return nullptr;
    const std::size_t count = std::min<std::size_t>(context.diskCount.load(), kMaxDisks);
    for (std::size_t slot = 0; slot < count; ++slot) {
        ZxpFdeDisk* disk = context.disks[slot].load();
        if (disk == nullptr || disk->removing.load())
            continue;
        // The index byte counts from A, so 'C' looks for index 2. The first disk slot with a match
        // wins.
        if (auto volume = VolumeByIndex(*disk, static_cast<std::uint8_t>(letter - 'A')))
            return volume;
    }
    return nullptr;
}

bool MapVolumeFolder(const DiscoveredVolume& volume, const std::filesystem::path& sysRoot,
                     const std::optional<std::vector<platform::MountEntry>>& mounts)
{
    const char16_t letter = static_cast<char16_t>(u'A' + volume.index);
    std::optional<std::filesystem::path> folder;
    // Each lookup that fails leaves the folder unset, and the empty path passed on below then
    // clears the letter.
    if (volume.disk != nullptr) {
        const auto device = platform::toUtf8(LowerDeviceName(*volume.disk));
        if (device && !device->empty()) {
            if (const auto shown = platform::deviceShowing(*device, volume.startingOffset, sysRoot))
                folder = platform::rootMountPoint(*shown, mounts ? *mounts : platform::mountTable());
        }
    }
    kernel::setDosDeviceFolder(letter, folder ? *folder : std::filesystem::path());
    return folder.has_value();
}

} // namespace zxp::fde
