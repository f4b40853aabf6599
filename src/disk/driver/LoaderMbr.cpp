/*
 * Builds the loader boot sector and puts it in sector 0. A constant template supplies the jump,
 * identification, marker and boot signature, and an installation overlays it with the bytes that
 * belong to the disk and with the loader's position. The present sector is read first, its copies
 * are written next and sector 0 comes last, so an earlier failure leaves the boot sector as it
 * was.
 */
#include "disk/driver/LoaderMbr.h"

#include <array>
#include <cstring>
#include <vector>

#include "disk/driver/Discovery.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::fde {

using namespace kernel;

namespace {

std::array<std::uint8_t, 512> makeTemplate()
{
    std::array<std::uint8_t, 512> t{};
    // A short jump over the identification and the loader reference to code that halts: the real
    // boot code comes with the BIOS pre-boot loader, only the fields bind here.
    t[0] = 0xEB;
    // The distance counts from the byte after the jump: 2 + 0x3E = 64, where the halt code is
    // placed below.
    t[1] = 0x3E;
    std::memcpy(t.data() + kLoaderIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize);
    std::memcpy(t.data() + kLoaderRefTemplateOffset, "ZXBL", 4);
    // 0xFD is -3 counted from offset 68, so the jump lands on the hlt at 65 and a processor that
    // wakes up halts again.
    const std::uint8_t halt[] = {0xFA, 0xF4, 0xEB, 0xFD}; // cli; hlt; jmp back to hlt
    std::memcpy(t.data() + 64, halt, sizeof(halt));
    t[510] = 0x55;
    t[511] = 0xAA;
    return t;
}

const std::array<std::uint8_t, 512> kTemplate = makeTemplate();

// Where the disk's directory keeps `oldmbr`, or -1.
std::int64_t oldMbrSector(const ZxpFdeDisk& disk)
{
    if (disk.fsHeader.size() != disk::kZxpfsHeaderSize)
        return -1;
    disk::ZxpfsVolume volume{};
    if (disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors) != disk::ZxpfsStatus::Ok)
        return -1;
    const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, "oldmbr", -1, false, true);
    return at.status == disk::ZxpfsStatus::Ok ? static_cast<std::int64_t>(at.sector) : -1;
}

} // namespace

const std::uint8_t* LoaderBootSectorTemplate()
{
    return kTemplate.data();
}

bool CarriesLoaderId(const std::uint8_t* sector)
{
    return std::memcmp(sector + kLoaderIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize) == 0;
}

NTSTATUS InstallLoaderMbr(ZxpFdeDisk& disk, std::uint64_t loaderStart, std::uint16_t loaderValue,
                          std::int64_t savedMbrSector)
{
    if (disk.sectorSize != 512)
        return STATUS_NOT_SUPPORTED;
    std::vector<std::uint8_t> present(512, 0);
    NTSTATUS status = ReadSectors(disk, 0, 1, present.data(), 0, 0);
    if (!NT_SUCCESS(status))
        return status;

    std::vector<std::uint8_t> sector(kTemplate.begin(), kTemplate.end());
    if (CarriesLoaderId(present.data())) {
        std::memcpy(sector.data() + kSavedMbrPointerOffset, present.data() + kSavedMbrPointerOffset, 4);
    } else {
        if (savedMbrSector != -1) {
            // Sector 0 cannot hold the copy, because the final write would replace it.
            if (savedMbrSector <= 0)
                return STATUS_INVALID_PARAMETER;
            status = WriteSectors(disk, static_cast<std::uint64_t>(savedMbrSector), 1, present.data(), 0);
            if (!NT_SUCCESS(status))
                return status;
            zxp::storeLe32(sector.data() + kSavedMbrPointerOffset, static_cast<std::uint32_t>(savedMbrSector));
        }
        // Without a directory or the file this is -1, and that copy is left out without failing
        // the installation.
        const std::int64_t oldMbr = oldMbrSector(disk);
        if (oldMbr > 0) {
            status = WriteSectors(disk, static_cast<std::uint64_t>(oldMbr), 1, present.data(), 0);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    std::memcpy(sector.data() + kSignatureAreaOffset, present.data() + kSignatureAreaOffset, kSignatureAreaSize);
    std::memcpy(sector.data() + kPartitionTableOffset, present.data() + kPartitionTableOffset, kPartitionTableSize);

    // The first marker found is filled in. For the one the template puts at 24, the start goes to
    // bytes 28 to 35 and the value to 36 and 37, clear of the pointer at 56.
    for (std::size_t at = 0; at + 14 <= 508; ++at) {
        if (std::memcmp(sector.data() + at, "ZXBL", 4) == 0) {
            zxp::storeLe64(sector.data() + at + 4, loaderStart);
            zxp::storeLe16(sector.data() + at + 12, loaderValue);
            break;
        }
    }
    return WriteSectors(disk, 0, 1, sector.data(), 0);
}

} // namespace zxp::fde
