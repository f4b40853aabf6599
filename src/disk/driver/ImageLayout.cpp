/*
 * Gets a disk's drive layout by asking the lower device first and, only when that device rejects
 * the request as invalid, building it from the disk's own sectors. The builder reads those sectors
 * through a callback that ends in ReadSectors.
 */
#include "disk/driver/ImageLayout.h"

#include "disk/driver/KernelUtil.h"

namespace zxp::fde {

using kernel::NT_SUCCESS;
using kernel::NTSTATUS;

// The returned source holds references to both arguments, so `disk` and `failed` must outlive it.
disk::SectorSource SectorSourceOf(ZxpFdeDisk& disk, NTSTATUS& failed)
{
    disk::SectorSource source;
    source.sectorSize = disk.sectorSize;
    source.totalSectors = disk.totalSectors;
    source.read = [&disk, &failed](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
        const NTSTATUS status = ReadSectors(disk, lba, count, out, 0, 0);
        if (!NT_SUCCESS(status))
            failed = status;
        return NT_SUCCESS(status);
    };
    return source;
}

std::uint32_t ImageDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> out)
{
    NTSTATUS failed = kernel::STATUS_SUCCESS;
    return disk::BuildDriveLayout(SectorSourceOf(disk, failed), sector0, out);
}

NTSTATUS ReadDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> layout,
                         std::uint32_t& size)
{
    size = 0;
    if (disk.lowerDevice == nullptr)
        return kernel::STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = GetDriveLayoutEx(*disk.lowerDevice, layout, size);
    // Other failures go back as they are; only a device that does not know the request is answered
    // for from the tables.
    if (status == kernel::STATUS_INVALID_DEVICE_REQUEST) {
        size = ImageDriveLayout(disk, sector0, layout);
        status = size == 0              ? kernel::STATUS_INVALID_DEVICE_REQUEST
                 : size > layout.size() ? kernel::STATUS_BUFFER_TOO_SMALL
                                        : kernel::STATUS_SUCCESS;
    }
    return status;
}

} // namespace zxp::fde
