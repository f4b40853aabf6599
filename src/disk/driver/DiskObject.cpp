/*
 * Gives the driver its view of one disk: it sets up and tears down the disk object, asks the lower
 * device for geometry, size, bus and partition layout, and moves sectors to and from the medium.
 * Sector reads and writes end in one helper that builds a request and waits for it, so they block
 * the caller. sectorSize must be set, as QueryDiskDevice does, before a sector number can become a
 * byte offset. WriteSectors also watches the sector that holds the removable record and keeps the
 * state taken from it in step.
 */
#include "disk/driver/Disk.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "devices/kernel/Pool.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/DiskRequests.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/StatusDump.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/PrebootFiles.h"
#include "platform/SecureBuffer.h"
#include "platform/text/Text.h"

namespace zxp::fde {

using namespace kernel;

// Both wipes come before the delete, because freed memory keeps its contents. The key object's own
// wipe runs first, while its fields are still intact, then the whole structure is overwritten.
void KeyObjectDeleter::operator()(disk::ZxpFdeKeyObject* keyObject) const noexcept
{
    disk::ZxpFdeKeyObjectWipe(keyObject);
    secureWipe(keyObject, sizeof(*keyObject));
    delete keyObject;
}

namespace {

// Returns an empty pointer when memory runs out instead of throwing; InitDisk turns that into
// STATUS_INSUFFICIENT_RESOURCES. The zero fill makes a fresh object read as not active.
KeyObjectPtr AllocKeyObject()
{
    auto* keyObject = new (std::nothrow) disk::ZxpFdeKeyObject;
    if (keyObject != nullptr)
        std::memset(keyObject, 0, sizeof(*keyObject));
    return KeyObjectPtr(keyObject);
}

// Builds one read or write and waits for it. The MDL and the request live in this stack frame,
// which works only because the call returns after the request has completed.
NTSTATUS transferSectors(ZxpFdeDisk& disk, IrpMajor major, std::uint64_t sector, std::uint32_t count,
                         std::uint8_t* buffer, std::uint32_t stackFlags)
{
    if (disk.lowerDevice == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    // The product is taken in 64 bits because the request's length has 32: with 512-byte sectors a
    // count of 8388607 gives 4294966784 bytes and passes, one more gives 4294967296 and is
    // refused. The second test keeps sector * sectorSize from wrapping to a low offset on the
    // disk.
    const std::uint64_t bytes = std::uint64_t{count} * disk.sectorSize;
    if (bytes > 0xFFFFFFFFu || sector > (~std::uint64_t{0}) / disk.sectorSize)
        return STATUS_INVALID_PARAMETER;
    Mdl mdl{buffer, static_cast<std::uint32_t>(bytes)};
    IoRequest request;
    request.major = major;
    request.byteOffset = sector * disk.sectorSize;
    request.length = static_cast<std::uint32_t>(bytes);
    request.mdl = &mdl;
    request.userBuffer = buffer;
    request.stackFlags = stackFlags;
    return IoCallDriverAndWait(*disk.lowerDevice, request);
}

struct RemovableBus
{
    std::uint32_t bus;
    bool fixedMediaCount;
};
// Bus numbers are the Windows STORAGE_BUS_TYPE values for 1394, USB, SD, MMC and unknown. On the
// first two, a medium reported as fixed counts as removable too, as external hard disks report
// themselves that way.
constexpr RemovableBus kRemovableBuses[] = {{4, true}, {7, true}, {12, false}, {13, false}, {0, false}};

// The storage descriptor's bus and removable-media byte, and its vendor and product texts.
struct StorageDescriptor
{
    std::uint32_t bus = 0;
    bool removableMedia = false;
    std::string vendor;
    std::string product;
};

std::string descriptorText(const std::vector<std::uint8_t>& answer, std::size_t returned, std::size_t field)
{
    // The descriptor gives its texts as offsets from its own start, 0 meaning absent. An offset
    // outside the returned bytes yields an empty text, and an unterminated text is cut at the last
    // returned byte.
    const std::uint32_t at = zxp::loadLe32(answer.data() + field);
    if (at == 0 || at >= returned)
        return {};
    const auto begin = answer.begin() + at;
    const auto end = std::find(begin, answer.begin() + static_cast<std::ptrdiff_t>(returned), 0);
    return std::string(begin, end);
}

std::optional<StorageDescriptor> queryStorageDescriptor(DeviceObject& device)
{
    std::uint8_t query[kStoragePropertyQuerySize] = {}; // the device property, standard query
    std::vector<std::uint8_t> answer(1024, 0);
    std::uint64_t returned = 0;
    const NTSTATUS status = sendDeviceControl(device, IOCTL_STORAGE_QUERY_PROPERTY, query, answer, &returned);
    // The answer has to cover the four-byte bus field, or the bus would be read from the zero fill
    // and pass for type 0.
    if (!NT_SUCCESS(status) || returned < kStorageDescriptorBus + 4)
        return std::nullopt;
    StorageDescriptor descriptor;
    descriptor.bus = zxp::loadLe32(answer.data() + kStorageDescriptorBus);
    descriptor.removableMedia = answer[kStorageDescriptorRemovable] != 0;
    descriptor.vendor = descriptorText(answer, returned, kStorageDescriptorVendorOffset);
    descriptor.product = descriptorText(answer, returned, kStorageDescriptorProductOffset);
    return descriptor;
}

} // namespace

// Bus 7 with fixed media gives true, bus 12 with fixed media false, bus 12 with removable media
// true. A bus that is not in the table gives false for either media type.
bool IsRemovableMediaOnBus(std::uint32_t busType, std::uint32_t mediaType)
{
    if (mediaType != kMediaRemovable && mediaType != kMediaFixed)
        return false;
    for (const RemovableBus& row : kRemovableBuses)
        if (row.bus == busType)
            return mediaType == kMediaRemovable || row.fixedMediaCount;
    return false;
}

NTSTATUS InitDisk(ZxpFdeDisk& disk, std::uint8_t slotIndex)
{
    disk.slotIndex = slotIndex;
    disk.statusBlock.fill(0);
    disk.skipChunk.fill(0);
    disk.securityIdentity.fill(0);
    LoadStatusRegions(disk, disk.statusBlock.data());
    disk.keyObject = AllocKeyObject();
    if (!disk.keyObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    disk.chunkMultiplier = ZxpFdeState().chunkMultiplier;
    return ZxpFdeSyncQueue::CreateSyncQueue(disk.syncQueue);
}

void DestroyDisk(ZxpFdeDisk& disk)
{
    // A conversion thread must be gone before the queue it feeds.
    StopConversion(disk, kStopCodeRemoval);
    ReleaseConversionState(disk);
    ClearVolumes(disk);
    disk.syncQueue.reset();
    disk.keyObject.reset();
    secureWipe(disk.statusBlock.data(), disk.statusBlock.size());
    secureWipe(disk.skipChunk.data(), disk.skipChunk.size());
    {
        std::lock_guard lock(disk.recordViewLock);
        disk.recordView.reset();
    }
    if (!disk.recordSectorCopy.empty())
        secureWipe(disk.recordSectorCopy.data(), disk.recordSectorCopy.size());
    disk.recordSectorCopy.clear();
    // -1 marks that no record position is known; WriteSectors tests for it before it compares.
    disk.recordOffset = -1;
}

// Asks a running conversion to stop and waits until its thread is gone. With no thread running it
// changes nothing, so an earlier stop code stays in place for HandleQueryProgress.
NTSTATUS StopConversion(ZxpFdeDisk& disk, std::uint32_t stopCode)
{
    if (disk.conversionThreadRunning.load() == 0)
        return STATUS_SUCCESS;
    const std::string name = platform::toUtf8(LowerDeviceName(disk)).value_or(std::string());
    ZxpFdeLog("Stopping operation on disk %d %s : %08X", static_cast<int>(disk.diskNumber), name.c_str(),
              static_cast<unsigned>(stopCode));
    // The pause flag and the stop code must be set before the wait, which would otherwise be for a
    // thread that was never told to end.
    disk.conversionPaused = 1;
    disk.stopCode = stopCode;
    WaitForConversionThread(disk);
    // Where the stopped run left the disk, for reading its state back from the log.
    DumpDiskStatusBlock(disk);
    return STATUS_SUCCESS;
}

namespace {

constexpr std::uint32_t kHeadBytes = 2048;
// The ext2/3/4 superblock at byte 1024, its magic number 56 bytes in.
constexpr std::size_t kExtMagicAt = 1024 + 56;
constexpr std::uint16_t kExtMagic = 0xEF53;

} // namespace

// Rebuilds sector size, bus, total size and layout fields from the lower device. Apart from a
// missing lower device, only a failed or unusable geometry answer is an error; without a
// descriptor, a medium or a readable sector 0 the defaults stay and the call still succeeds.
NTSTATUS QueryDiskDevice(ZxpFdeDisk& disk)
{
    if (disk.lowerDevice == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    std::uint8_t geometry[kDiskGeometrySize] = {};
    std::uint64_t returned = 0;
    NTSTATUS status = sendDeviceControl(*disk.lowerDevice, IOCTL_DISK_GET_DRIVE_GEOMETRY, {}, geometry, &returned);
    if (!NT_SUCCESS(status) || returned < kDiskGeometrySize)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    const std::uint32_t bytesPerSector = zxp::loadLe32(geometry + 20);
    // value & (value - 1) is zero for powers of two: 4096 & 4095 is 0, while 520 & 519 is 512 and
    // is refused.
    if (bytesPerSector < 512 || (bytesPerSector & (bytesPerSector - 1)) != 0)
        return STATUS_UNSUCCESSFUL;
    disk.sectorSize = bytesPerSector;
    const std::uint32_t mediaType = zxp::loadLe32(geometry + 8);
    disk.removableMediaDisk = 0;
    if (const auto descriptor = queryStorageDescriptor(*disk.lowerDevice)) {
        disk.busType = descriptor->bus;
        ZxpFdeLog("\\Device\\Harddisk%d - STORAGE_DEVICE_DESCRIPTOR: BusType=%d, RemovableMedia=%d",
                  static_cast<int>(disk.diskNumber), static_cast<int>(descriptor->bus),
                  descriptor->removableMedia ? 1 : 0);
        if (descriptor->bus == 0 && (mediaType == kMediaRemovable || mediaType == kMediaFixed))
            ZxpFdeLog("Device reports removable unknown bus type. Vendor: %s, Product: %s", descriptor->vendor.c_str(),
                      descriptor->product.c_str());
        disk.removableMediaDisk = IsRemovableMediaOnBus(descriptor->bus, mediaType) ? 1 : 0;
    }
    // Cylinders * tracks per cylinder * sectors per track, for example 1024 * 255 * 63 = 16450560.
    // This counts whole cylinders only, so the byte length replaces it when the device answers
    // with all 8 bytes.
    disk.totalSectors = zxp::loadLe64(geometry) * zxp::loadLe32(geometry + 12) * zxp::loadLe32(geometry + 16);
    std::uint8_t length[8] = {};
    if (NT_SUCCESS(sendDeviceControl(*disk.lowerDevice, IOCTL_DISK_GET_LENGTH_INFO, {}, length, &returned)) &&
        returned == 8)
        disk.totalSectors = zxp::loadLe64(length) / bytesPerSector;

    // The first usable sector: what the partition table leaves in front of its first partition.
    disk.firstUsableSector = 63;
    disk.gptDisk = 0;
    disk.noPartitionTable = 0;
    // With no medium the layout stays at its defaults; CheckDiskSize queries again when it finds
    // totalSectors still 0.
    if (disk.totalSectors == 0)
        return STATUS_SUCCESS;
    // The first 2 KiB (at least two sectors): sector 0, the GPT header, and where an ext2/3/4
    // superblock lies.
    const std::uint32_t headSectors = std::max<std::uint32_t>(2, (kHeadBytes + disk.sectorSize - 1) / disk.sectorSize);
    // With 512-byte sectors the count is (2048 + 511) / 512 = 4. With 4096-byte sectors the
    // division gives 1, raised to 2 so that the GPT header in sector 1 is included.
    std::vector<std::uint8_t> sector(std::size_t{disk.sectorSize} * headSectors);
    if (disk.totalSectors < headSectors || !NT_SUCCESS(ReadSectors(disk, 0, headSectors, sector.data(), 0, 0)))
        return STATUS_SUCCESS;
    const bool signature = sector[510] == 0x55 && sector[511] == 0xAA;
    // A file system made on the whole device: its boot record (FAT, NTFS, exFAT) where no table
    // is, or an ext superblock on a disk whose sector 0 is no MBR. The disk is one volume from
    // sector 0.
    if (IsBareVolumeSector(disk, sector.data()) ||
        (!signature && zxp::loadLe16(sector.data() + kExtMagicAt) == kExtMagic)) {
        disk.noPartitionTable = 1;
        // Only sector 0 now lies in front of the usable area, so HandlePrecheck finds no free
        // sector on such a disk.
        disk.firstUsableSector = 1;
        return STATUS_SUCCESS;
    }
    if (!signature)
        return STATUS_SUCCESS;
    std::uint64_t firstStart = 0;
    int used = 0;
    bool atZero = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* entry = sector.data() + 446 + 16 * i;
        if (entry[4] != 0) {
            ++used;
            atZero = atZero || zxp::loadLe32(entry + 8) == 0;
        }
        // Type 0xEE marks a protective MBR, so the scan of the entries ends here. The GPT header
        // is one sectorSize into the buffer; its field at byte 40 is the first usable LBA, capped
        // to fit 32 bits. Without the signature the disk keeps gptDisk 0 and first usable sector
        // 63.
        if (entry[4] == 0xEE) {
            const std::uint8_t* header = sector.data() + disk.sectorSize;
            if (std::memcmp(header, "EFI PART", 8) == 0) {
                disk.gptDisk = 1;
                disk.firstUsableSector =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(zxp::loadLe64(header + 40), 0xFFFFFFFFu));
            }
            return STATUS_SUCCESS;
        }
        // Keeps the lowest start among entries that have both a type and a length; 0 in firstStart
        // means none found yet. Entries starting at 206848 and 2048 give 2048 in either order.
        const std::uint32_t start = zxp::loadLe32(entry + 8);
        if (entry[4] != 0 && zxp::loadLe32(entry + 12) != 0 && (firstStart == 0 || start < firstStart))
            firstStart = start;
    }
    // One partition that starts at sector 0: the disk is a bare volume, not a partitioned disk.
    if (used == 1 && atZero) {
        disk.noPartitionTable = 1;
        disk.firstUsableSector = 1;
    } else if (firstStart != 0) {
        disk.firstUsableSector = static_cast<std::uint32_t>(firstStart);
    }
    return STATUS_SUCCESS;
}

// retries counts the extra attempts: 0 reads once, 2 reads up to three times, and a negative value
// fails without touching the device. The status of the last attempt is returned. A failed try is
// logged just for single-sector reads with attempts left.
NTSTATUS ReadSectors(ZxpFdeDisk& disk, std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer,
                     std::uint32_t stackFlags, std::int32_t retries)
{
    if (retries < 0)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (std::int32_t left = retries; left >= 0; --left) {
        status = transferSectors(disk, IrpMajor::Read, sector, count, buffer, stackFlags);
        if (NT_SUCCESS(status))
            break;
        if (left > 0 && count == 1)
            ZxpFdeLog("Failed to read sector %ld, retry %d", static_cast<long>(sector), static_cast<int>(left));
    }
    return status;
}

NTSTATUS WriteSectors(ZxpFdeDisk& disk, std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer,
                      std::uint32_t stackFlags)
{
    if (sector == disk.recordSector && count != 0 && disk.sectorSize >= 512) {
        // recordOffset is negative when no record is known, and the upper bound keeps the
        // four-byte compare inside the first 512 bytes. Either the loader's mark or a record at
        // its known offset means that the sector still carries metadata.
        const bool recordKept = disk.recordOffset >= 0 && disk.recordOffset + 4 <= 512 &&
                                std::memcmp(buffer + disk.recordOffset, "ZXRS", 4) == 0;
        if (std::memcmp(buffer + disk::loadermark::kIdOffset, disk::loadermark::kId, disk::loadermark::kIdSize) == 0 ||
            recordKept)
            disk.metadataPresent = 1;
        else if (!disk.recordSectorCopy.empty())
            // The record is being overwritten: what was taken from it no longer describes the medium.
            DropRemovableRecord(disk);
    }
    // The lower device only reads the buffer of a write.
    return transferSectors(disk, IrpMajor::Write, sector, count, const_cast<std::uint8_t*>(buffer),
                           stackFlags | SL_FORCE_DIRECT_WRITE);
}

// Decrypts in place. The count passed on is in units of 512 bytes and the position in bytes, so
// with 4096-byte sectors, sector 10 becomes 8 units at byte 40960.
NTSTATUS ReadDecryptedSector(ZxpFdeDisk& disk, std::uint64_t sector, std::uint8_t* buffer)
{
    NTSTATUS status = ReadSectors(disk, sector, 1, buffer, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (NT_SUCCESS(status))
        status = DecryptAfterRead(disk, buffer, buffer, disk.sectorSize / 512, sector * disk.sectorSize, false);
    return status;
}

NTSTATUS ZeroSector(ZxpFdeDisk& disk, std::uint64_t sector)
{
    std::vector<std::uint8_t> zero(disk.sectorSize, 0);
    return WriteSectors(disk, sector, 1, zero.data(), 0);
}

// A read error answers false, and the 0xFF fill keeps bytes that a read left untouched from
// passing for zeros. HandlePrecheck relies on this: an unreadable sector must not count as free.
bool IsZeroSector(ZxpFdeDisk& disk, std::uint64_t sector)
{
    std::vector<std::uint8_t> data(disk.sectorSize, 0xFF);
    if (!NT_SUCCESS(ReadSectors(disk, sector, 1, data.data(), 0, 0)))
        return false;
    return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
}

NTSTATUS ZxpFdeDisk::ForwardAndWait(IoRequest& request)
{
    if (lowerDevice == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    return IoCallDriverAndWait(*lowerDevice, request);
}

NTSTATUS ZxpFdeDisk::DecryptAfterRead(std::uint8_t* data, std::uint32_t byteCount, std::uint64_t byteOffset, bool force)
{
    // The fde:: prefix is needed, since the plain name would find the member function itself. The
    // length is passed on in whole 512-byte units.
    return fde::DecryptAfterRead(*this, data, data, byteCount / 512, byteOffset, force);
}

NTSTATUS ZxpFdeDisk::EncryptForWrite(const std::uint8_t* source, std::uint8_t* target, std::uint32_t byteCount,
                                     std::uint64_t byteOffset, bool force)
{
    return fde::EncryptForWrite(*this, target, source, byteCount / 512, byteOffset, force);
}

NTSTATUS ZxpFdeDisk::ReadSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer,
                                 std::uint32_t stackFlags)
{
    // Retries are 0, so callers of the member get a single attempt.
    return fde::ReadSectors(*this, sector, count, buffer, stackFlags, 0);
}

NTSTATUS ZxpFdeDisk::WriteSectors(std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer,
                                  std::uint32_t stackFlags)
{
    return fde::WriteSectors(*this, sector, count, buffer, stackFlags);
}

void ZxpFdeDisk::SetRegionCurrentSector(std::uint32_t region, std::uint64_t sector)
{
    // An unknown region is ignored. The release store lets a thread that loads the value with
    // acquire order also see what was written before it.
    if (region < kRegionCount)
        regions[region].currentSector.store(static_cast<std::int64_t>(sector), std::memory_order_release);
}

// Notes progress in two places, the status block in memory and the region's atomic. Nothing is
// written to the medium here.
void ZxpFdeDisk::SetRegionLastWritten(std::uint32_t region, std::uint64_t sector, bool /*removable*/)
{
    if (region >= kRegionCount)
        return;
    // The sector field lies at byte 32 of a GPT entry and at byte 16 of an MBR entry. A region
    // beyond the entries of its form updates just the atomic, as storing it would land outside the
    // entry table.
    if (IsGptStatusBlock(*this)) {
        if (region < statblk::kGptEntryCount)
            zxp::storeLe64(statusBlock.data() + statblk::kGptEntries + region * statblk::kGptEntrySize + 32, sector);
    } else if (region < 6) {
        zxp::storeLe64(statusBlock.data() + statblk::kMbrEntries + region * statblk::kMbrEntrySize + 16, sector);
    }
    regions[region].lastWrittenSector.store(static_cast<std::int64_t>(sector), std::memory_order_release);
}

} // namespace zxp::fde
