#include "disk/driver/DiskLayout.h"

#include <cstring>
#include <set>
#include <vector>

#include "disk/driver/KernelUtil.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "formats/disk/Bytes.h"

namespace zxp::fde {

using namespace kernel;

NTSTATUS RefreshDriveLayout(ZxpFdeDisk& disk)
{
    if (disk.partitionNumber != 0)
        return STATUS_SUCCESS;
    const std::uint8_t removable = disk.removableMediaDisk;
    const NTSTATUS status = QueryDiskDevice(disk);
    // The query derives the media kind again; a refresh keeps what the attach decided.
    disk.removableMediaDisk = removable;
    disk.partitionMask = 0;
    // The query takes a disk that holds one file system from sector 0 (a boot record there, or a
    // table whose one partition starts at sector 0) for a bare volume; after attach only a
    // removable medium is taken so.
    if (NT_SUCCESS(status) && disk.noPartitionTable != 0 && removable == 0) {
        disk.noPartitionTable = 0;
        disk.firstUsableSector = 63;
    }
    return status;
}

bool CheckDiskSize(ZxpFdeDisk& disk)
{
    if (disk.totalSectors != 0)
        return true;
    std::uint64_t length = 0;
    std::uint32_t bytesPerSector = 0;
    if (disk.lowerDevice != nullptr && NT_SUCCESS(GetDiskLength(*disk.lowerDevice, length, bytesPerSector)) &&
        disk.sectorSize != 0)
        disk.totalSectors = length / disk.sectorSize;
    RefreshDriveLayout(disk);
    if (disk.removableMediaDisk != 0)
        LoadRemovableRecord(disk);
    return false;
}

NTSTATUS CheckPartitionTypes(ZxpFdeDisk& disk)
{
    if (disk.gptDisk != 0)
        return STATUS_SUCCESS;
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(disk.sectorSize, 512), 0);
    if (!NT_SUCCESS(ReadSectors(disk, 0, 1, sector.data(), 0, 0)))
        return kStatusUnsupportedPartition;
    const auto acceptable = [](std::uint8_t type) {
        return type == 0 || IsExtendedPartitionType(type) || IsHandledPartitionType(type);
    };
    std::uint64_t extendedStart = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = sector.data() + 446 + 16 * i;
        if (!acceptable(entry[4]))
            return kStatusUnsupportedPartition;
        if (IsExtendedPartitionType(entry[4]))
            extendedStart = zxp::loadLe32(entry + 8);
    }
    // The logical drives, along a bounded chain that stops on a record seen before.
    std::set<std::uint32_t> seen;
    std::uint32_t offset = 0;
    for (std::uint32_t n = 0; extendedStart != 0 && n < kMaxEbrRecords && seen.insert(offset).second; ++n) {
        std::fill(sector.begin(), sector.end(), 0);
        if (!NT_SUCCESS(ReadSectors(disk, extendedStart + offset, 1, sector.data(), 0, 0)))
            return kStatusUnsupportedPartition;
        if (!acceptable(sector[446 + 4]))
            return kStatusUnsupportedPartition;
        offset = NextEbrOffset(sector.data());
        if (offset == 0)
            break;
    }
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
