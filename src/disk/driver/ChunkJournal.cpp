#include "disk/driver/ChunkJournal.h"

#include <cstring>

#include "devices/kernel/Pool.h"
#include "disk/driver/ConversionBlock.h"
#include "disk/driver/DiskFiles.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/KernelUtil.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/SyncQueue.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;
using namespace conversion;

std::int64_t StatusLocation(const ZxpFdeDisk& disk)
{
    return LocateMetadataFile(disk, "statblk", kFixedSectorStatus);
}

NTSTATUS FlushLowerDevice(ZxpFdeDisk& disk)
{
    if (disk.lowerDevice == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    IoRequest request;
    request.major = IrpMajor::Flush;
    const NTSTATUS status = IoCallDriverAndWait(*disk.lowerDevice, request);
    if (status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED)
        return STATUS_SUCCESS;
    return status;
}

bool UsesMediaRecord(const ZxpFdeDisk& disk)
{
    return disk.removableMediaDisk != 0 && disk.sectorSize == 512 && disk.recordSectorCopy.size() == 512 &&
           disk.recordOffset >= 0 && static_cast<std::size_t>(disk.recordOffset) + mediarec::kSize <= 512 &&
           !IsGptStatusBlock(disk) && StatusMode(disk) == kModeRemovableWhole;
}

NTSTATUS WriteMediaRecord(ZxpFdeDisk& disk)
{
    if (!UsesMediaRecord(disk))
        return kStatusNotFound;
    std::uint8_t* record = mediaRecord(disk);
    const std::uint8_t* b = block(disk);
    Entry e(disk, 0);
    zxp::storeLe32(record + mediarec::kConversionFlags, flags(disk));
    zxp::storeLe64(record + mediarec::kFirstSector, e.start());
    zxp::storeLe64(record + mediarec::kEndSector, e.total());
    zxp::storeLe64(record + mediarec::kFront, e.front());
    zxp::storeLe32(record + mediarec::kStopCode, zxp::loadLe32(b + kMbrStopWord));
    std::memset(record + mediaflight::kKind, 0, mediaflight::kSize);
    if (ChunkInFlight(disk)) {
        record[mediaflight::kKind] = b[inflight::kKind];
        record[mediaflight::kRegion] = b[inflight::kRegion];
        zxp::storeLe16(record + mediaflight::kMarker, inflight::kMarkerValue);
        zxp::storeLe32(record + mediaflight::kCount, zxp::loadLe32(b + inflight::kCount));
        zxp::storeLe64(record + mediaflight::kCheck, zxp::loadLe64(b + inflight::kCheck));
        zxp::storeLe32(record + mediaflight::kFirstLow,
                       static_cast<std::uint32_t>(zxp::loadLe64(b + inflight::kFirst)));
    }
    // The sector as the medium holds it now: outside the record it belongs to the volume, and a
    // medium that no longer carries this record (changed, or its record overwritten) gets nothing.
    std::uint8_t now[512];
    NTSTATUS status = ReadSectors(disk, disk.recordSector, 1, now, SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    const std::uint8_t* found = now + disk.recordOffset;
    if (FindRemovableRecordOffset(now) != disk.recordOffset ||
        std::memcmp(found, record, mediarec::kConversionFlags) != 0 ||
        std::memcmp(found + 244, record + 244, mediarec::kSize - 244) != 0) {
        ZxpFdeLog("Disk %u: the medium no longer carries its media record; progress not written\n",
                  static_cast<unsigned>(disk.diskNumber));
        return kStatusDataError;
    }
    std::memcpy(now + disk.recordOffset, record, mediarec::kSize);
    status = WriteSectors(disk, disk.recordSector, 1, now, SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    if (!NT_SUCCESS(status))
        ZxpFdeLog("Media record of disk %u not written: %08X\n", static_cast<unsigned>(disk.diskNumber),
                  static_cast<unsigned>(status));
    else
        std::memcpy(disk.recordSectorCopy.data(), now, 512);
    secureWipe(now, sizeof(now));
    return status;
}

NTSTATUS SettleMediaRecordChunk(ZxpFdeDisk& disk)
{
    if (!UsesMediaRecord(disk))
        return STATUS_SUCCESS;
    const std::uint8_t* record = mediaRecord(disk);
    clearRecord(disk);
    const std::uint8_t kind = record[mediaflight::kKind];
    if (kind == 0 || zxp::loadLe16(record + mediaflight::kMarker) != inflight::kMarkerValue)
        return STATUS_SUCCESS;
    std::uint8_t* b = block(disk);
    const std::uint32_t count = zxp::loadLe32(record + mediaflight::kCount);
    const std::uint64_t front = Entry(disk, 0).front();
    // Encryption writes its chunk at the front, decryption the chunk that ends there.
    std::uint64_t first = kind == 1 ? front : front - count;
    if ((kind != 1 && kind != 2) || (kind == 2 && front < count) ||
        static_cast<std::uint32_t>(first) != zxp::loadLe32(record + mediaflight::kFirstLow)) {
        // A record that names no chunk we can place: kept as not valid, so no conversion runs over it.
        ZxpFdeLog("Disk %u: the media record's chunk in flight does not fit its front\n",
                  static_cast<unsigned>(disk.diskNumber));
        b[inflight::kKind] = 0xFF;
        first = 0;
    } else {
        b[inflight::kKind] = kind;
    }
    b[inflight::kRegion] = record[mediaflight::kRegion];
    zxp::storeLe16(b + inflight::kMarker, inflight::kMarkerValue);
    zxp::storeLe64(b + inflight::kFirst, first);
    zxp::storeLe32(b + inflight::kCount, count);
    zxp::storeLe64(b + inflight::kCheck, zxp::loadLe64(record + mediaflight::kCheck));
    return RecoverInterruptedChunk(disk);
}

NTSTATUS WriteStatusBlock(ZxpFdeDisk& disk)
{
    if (UsesMediaRecord(disk))
        return WriteMediaRecord(disk);
    const std::int64_t at = StatusLocation(disk);
    if (at <= 0)
        return kStatusNotFound;
    disk::ZxpBlockCrc32(block(disk));
    NTSTATUS status = WriteSectors(disk, static_cast<std::uint64_t>(at), 1, block(disk), SL_OVERRIDE_VERIFY_VOLUME);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    disk.statusRewrite = NT_SUCCESS(status) ? 0 : 1;
    if (!NT_SUCCESS(status))
        ZxpFdeLog("Status block of disk %u not written: %08X\n", static_cast<unsigned>(disk.diskNumber),
                  static_cast<unsigned>(status));
    return status;
}

bool ChunkInFlight(const ZxpFdeDisk& disk)
{
    const std::uint8_t* b = disk.statusBlock.data();
    return b[inflight::kKind] != 0 && zxp::loadLe16(b + inflight::kMarker) == inflight::kMarkerValue;
}

NTSTATUS RecoverInterruptedChunk(ZxpFdeDisk& disk)
{
    if (!ChunkInFlight(disk))
        return STATUS_SUCCESS;
    std::uint8_t* b = block(disk);
    const bool encrypt = b[inflight::kKind] == 1;
    const std::uint32_t region = b[inflight::kRegion];
    const std::uint64_t first = zxp::loadLe64(b + inflight::kFirst);
    const std::uint32_t count = zxp::loadLe32(b + inflight::kCount);
    const std::uint64_t check = zxp::loadLe64(b + inflight::kCheck);
    const std::uint32_t unitsPerSector = disk.sectorSize / 512;
    const std::uint64_t bytes = std::uint64_t{count} * disk.sectorSize;
    if ((b[inflight::kKind] != 1 && b[inflight::kKind] != 2) || region >= blockEntryCount(disk) || count == 0 ||
        bytes > (std::uint64_t{256} << 20) || first > disk.totalSectors || count > disk.totalSectors - first ||
        unitsPerSector == 0) {
        ZxpFdeLog("Disk %u: the record of the chunk in flight is not valid\n", static_cast<unsigned>(disk.diskNumber));
        return kStatusDataError;
    }
    if (disk.placeholderKey != 0 || !disk.keyObject || disk.keyObject->active == 0)
        return kStatusDataError;

    PoolBuffer raw(static_cast<std::size_t>(bytes), poolTag("zxcr"));
    PoolBuffer converted(static_cast<std::size_t>(bytes), poolTag("zxcr"));
    if (!raw || !converted)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ReadSectors(disk, first, count, raw.data(), SL_OVERRIDE_VERIFY_VOLUME, 0);
    if (!NT_SUCCESS(status))
        return status;
    const auto length = static_cast<std::uint32_t>(bytes);
    const std::uint32_t units = length / 512;
    const std::uint64_t offset = first * disk.sectorSize;
    // Each unit's ciphertext either way: as it stands (already converted when encrypting, not yet
    // when decrypting) or as the raw unit would encrypt.
    status = EncryptForWrite(disk, converted.data(), raw.data(), units, offset, true);
    if (!NT_SUCCESS(status))
        return status;
    // The write reaches the disk from its first sector upwards: find how many units it reached.
    struct Units
    {
        const std::uint8_t* raw;
        const std::uint8_t* converted;
    } view{raw.data(), converted.data()};
    const std::int64_t reached = disk::FindWrittenPrefix(
        encrypt, units, unitsPerSector, check,
        [](void* context, std::uint32_t unit, std::uint64_t* asRead, std::uint64_t* asCipher) {
            const auto* v = static_cast<const Units*>(context);
            *asRead = disk::UnitCheck(v->raw + std::size_t{unit} * 512);
            *asCipher = disk::UnitCheck(v->converted + std::size_t{unit} * 512);
            return true;
        },
        &view);
    if (reached < 0) {
        ZxpFdeLog(
            "*** Disk %u: chunk at %lld (%u sectors) matches no state of its interrupted write; left as it is ***\n",
            static_cast<unsigned>(disk.diskNumber), static_cast<long long>(first), static_cast<unsigned>(count));
        return kStatusDataError;
    }
    const std::uint32_t doneSectors = static_cast<std::uint32_t>(reached) / unitsPerSector;
    if (doneSectors == count) {
        // The whole chunk reached the disk: only its front was not recorded.
        setFront(disk, region, encrypt ? first + count : first);
    } else if (doneSectors != 0) {
        // Part of it did: those sectors get back what they held, and the front stays where it was.
        const std::uint32_t back = doneSectors * unitsPerSector;
        std::uint8_t* out = converted.data();
        if (encrypt) {
            status = DecryptAfterRead(disk, out, raw.data(), back, offset, true);
            if (!NT_SUCCESS(status))
                return status;
        }
        status = WriteSectors(disk, first, doneSectors, out, SL_OVERRIDE_VERIFY_VOLUME);
        if (NT_SUCCESS(status))
            status = FlushLowerDevice(disk);
        if (!NT_SUCCESS(status))
            return status;
    }
    ZxpFdeLog("Disk %u: interrupted chunk at %lld settled (%u of %u sectors had been written)\n",
              static_cast<unsigned>(disk.diskNumber), static_cast<long long>(first), doneSectors,
              static_cast<unsigned>(count));
    clearRecord(disk);
    return WriteStatusBlock(disk);
}

// Requests queued since the thread was claimed are performed before or after the settle, and direct
// requests over its sectors land first or take the queue.
NTSTATUS SettleChunkInQueue(ZxpFdeDisk& disk)
{
    if (!disk.syncQueue)
        return STATUS_DEVICE_NOT_READY;
    const std::uint8_t* b = block(disk);
    std::uint64_t first = zxp::loadLe64(b + inflight::kFirst);
    std::uint32_t count = zxp::loadLe32(b + inflight::kCount);
    if (first > disk.totalSectors || count > disk.totalSectors - first)
        first = count = 0; // not a chunk of this disk: refused by the settle, nothing to hold off
    KernelEvent done(EventType::Notification);
    NTSTATUS settled = STATUS_SUCCESS;
    const NTSTATUS queued =
        disk.syncQueue->QueueConversionItem(disk, syncItemType_Settle, done, first, count, 0, &settled);
    if (queued != STATUS_PENDING)
        return queued;
    done.wait();
    return settled;
}

// ---- the worker's side: the record ahead of each chunk and the front behind it ----

NTSTATUS ZxpFdeDisk::BeginChunkWrite(std::uint32_t region, std::uint64_t first, std::uint32_t count, bool encrypt,
                                     std::uint64_t check)
{
    if (!conversion || conversionThreadRunning.load() == 0)
        return STATUS_SUCCESS;
    if (region >= blockEntryCount(*this))
        return STATUS_INVALID_PARAMETER;
    std::uint8_t* b = statusBlock.data();
    b[inflight::kKind] = encrypt ? 1 : 2;
    b[inflight::kRegion] = static_cast<std::uint8_t>(region);
    zxp::storeLe16(b + inflight::kMarker, inflight::kMarkerValue);
    zxp::storeLe64(b + inflight::kFirst, first);
    zxp::storeLe32(b + inflight::kCount, count);
    zxp::storeLe64(b + inflight::kCheck, check);
    const NTSTATUS status = WriteStatusBlock(*this);
    if (!NT_SUCCESS(status))
        clearRecord(*this); // nothing of the chunk is written
    return status;
}

NTSTATUS ZxpFdeDisk::CommitChunk(std::uint32_t region, std::uint64_t front, bool removable)
{
    if (!conversion || conversionThreadRunning.load() == 0) {
        SetRegionLastWritten(region, front, removable);
        return STATUS_SUCCESS;
    }
    // The data first: until it is durable the record in flight stays, in memory and on the disk.
    NTSTATUS status = FlushLowerDevice(*this);
    if (!NT_SUCCESS(status))
        return status;
    if (region < blockEntryCount(*this))
        Entry(*this, region).setFront(front);
    clearRecord(*this);
    status = WriteStatusBlock(*this);
    // The chunk is durable either way: a block that did not reach the disk leaves the record there,
    // which names this chunk as completely written.
    if (region < kRegionCount)
        regions[region].lastWrittenSector.store(static_cast<std::int64_t>(front), std::memory_order_release);
    return status;
}

NTSTATUS ZxpFdeDisk::SettleChunkInFlight()
{
    return RecoverInterruptedChunk(*this);
}

} // namespace zxp::fde
