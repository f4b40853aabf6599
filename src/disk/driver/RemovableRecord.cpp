#include "disk/driver/RemovableRecord.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/SectorMap.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Cipher.h"

namespace zxp::fde {

using namespace kernel;

namespace {

std::mutex g_requesterLock;
RemovableKeyRequester g_requester;

bool readOne(ZxpFdeDisk& disk, std::uint64_t sector, std::uint8_t* buffer)
{
    std::memset(buffer, 0, 512);
    return NT_SUCCESS(ReadSectors(disk, sector, 1, buffer, SL_OVERRIDE_VERIFY_VOLUME, 0));
}

// Requests go on with the view they took; the next ones take this one. The old view is let go
// outside the lock, and wiped once no request holds it.
void swapView(ZxpFdeDisk& disk, std::shared_ptr<const ZxpFdeRecordView> view)
{
    std::lock_guard lock(disk.recordViewLock);
    disk.recordView.swap(view);
}

void publishView(ZxpFdeDisk& disk)
{
    std::shared_ptr<ZxpFdeRecordView> view;
    if (disk.recordSectorCopy.size() == 512 && disk.recordOffset >= 0 &&
        static_cast<std::size_t>(disk.recordOffset) + mediarec::kSize <= 512) {
        view = std::make_shared<ZxpFdeRecordView>();
        std::memcpy(view->sector.data(), disk.recordSectorCopy.data(), 512);
        view->recordSector = disk.recordSector.load();
        view->offset = disk.recordOffset;
    }
    swapView(disk, std::move(view));
}

} // namespace

ZxpFdeRecordView::~ZxpFdeRecordView()
{
    secureWipe(sector.data(), sector.size());
}

std::shared_ptr<const ZxpFdeRecordView> CurrentRecordView(const ZxpFdeDisk& disk)
{
    std::lock_guard lock(disk.recordViewLock);
    return disk.recordView;
}

void SetRemovableKeyRequester(RemovableKeyRequester requester)
{
    std::lock_guard lock(g_requesterLock);
    g_requester = std::move(requester);
}

void DropRemovableRecord(ZxpFdeDisk& disk)
{
    // Requests stop seeing the record before anything taken from it goes.
    swapView(disk, nullptr);
    if (!disk.recordSectorCopy.empty())
        secureWipe(disk.recordSectorCopy.data(), disk.recordSectorCopy.size());
    disk.recordSectorCopy.clear();
    disk.recordOffset = -1;
    secureWipe(disk.statusBlock.data(), disk.statusBlock.size());
    LoadStatusRegions(disk, disk.statusBlock.data());
    disk.isProtected = 0;
    disk.encrypting = 0;
    disk.decrypting = 0;
    if (disk.keyObject) {
        disk::ZxpFdeKeyObjectWipe(disk.keyObject.get());
        disk.keyObject->active = 0;
        disk.keyObject->keySet = 0;
    }
    disk.metadataPresent = 0;
}

std::uint8_t* LocateRemovableRecord(ZxpFdeDisk& disk, bool refresh)
{
    if (!refresh) {
        if (disk.recordSectorCopy.size() != 512 || disk.recordOffset < 0)
            return nullptr;
        return disk.recordSectorCopy.data() + disk.recordOffset;
    }
    if (disk.sectorSize != 512) {
        ZxpFdeLog("Inserted removable media with a sector size not equal to 0x200.  This is unsupported at present.");
        return nullptr;
    }
    std::vector<std::uint8_t> sector(512);
    if (!readOne(disk, 0, sector.data()))
        return nullptr;
    const int inSector0 = FindRemovableRecordOffset(sector.data());
    if (inSector0 >= 0) {
        disk.recordSector = 0;
        const std::uint8_t* record = sector.data() + inSector0;
        if (zxp::loadBe16(record + mediarec::kTableHint) > 256)
            disk.noPartitionTable = 1;
        else
            disk.noPartitionTable = IsUsablePrimaryEntry(disk, sector.data() + 446) ? 0 : 1;
    } else if (IsBareVolumeSector(disk, sector.data())) {
        disk.recordSector = 0;
        disk.noPartitionTable = 1;
        return nullptr;
    } else {
        std::uint64_t start = 0;
        if (FindFirstUsablePrimary(disk, sector.data(), &start) < 0)
            return nullptr;
        if (!readOne(disk, start, sector.data()) || FindRemovableRecordOffset(sector.data()) < 0)
            return nullptr;
        disk.recordSector = start;
        disk.noPartitionTable = 0;
    }

    // The record sector again, as it is now: the record is taken only where it fits whole.
    if (!readOne(disk, disk.recordSector, sector.data()))
        return nullptr;
    disk.removableRecordFound = 1;
    const int offset = FindRemovableRecordOffset(sector.data());
    if (offset < 0)
        return nullptr;
    // The new copy is complete before it replaces the old one, and requests get it as a new view:
    // the buffer a request may still be reading is never written or freed under it.
    zxp::storeLe64(sector.data() + offset + mediarec::kFirstSector, disk.recordSector + 1);
    if (!disk.recordSectorCopy.empty())
        secureWipe(disk.recordSectorCopy.data(), disk.recordSectorCopy.size());
    disk.recordSectorCopy = std::move(sector);
    disk.recordOffset = offset;
    publishView(disk);
    return disk.recordSectorCopy.data() + offset;
}

NTSTATUS LoadRemovableRecord(ZxpFdeDisk& disk, const RemovableKeyRequester& requester)
{
    if (disk.sectorSize != 512)
        return STATUS_ACCESS_DENIED;
    // A running conversion owns the loaded record and the status built from it; it runs only with
    // both in place.
    if (disk.conversionThreadRunning.load() != 0)
        return UsesMediaRecord(disk) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    const std::uint8_t* record = LocateRemovableRecord(disk, true);
    if (record == nullptr || std::memcmp(record, "ZXRS", 4) != 0)
        return STATUS_ACCESS_DENIED;
    if ((record[mediarec::kMediumFlags] & 1) == 0) {
        disk.metadataPresent = 1;
        return STATUS_SUCCESS;
    }
    disk.isProtected = 1;
    const std::uint32_t conversion = zxp::loadLe32(record + mediarec::kConversionFlags);
    if ((conversion & statblk::kFlagEncrypting) != 0) {
        disk.encrypting = 1;
        disk.decrypting = 0;
    } else if ((conversion & statblk::kFlagDecrypting) != 0) {
        disk.decrypting = 1;
        disk.encrypting = 0;
    }
    if ((conversion & (statblk::kFlagEncrypting | statblk::kFlagDecrypting)) != 0)
        disk.conversionPaused = 1;

    SecureBuffer dataKey(32);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (requester) {
        status = requester(record, dataKey);
    } else {
        std::lock_guard lock(g_requesterLock);
        if (g_requester)
            status = g_requester(record, dataKey);
    }
    if (!NT_SUCCESS(status) || dataKey.size() != 32) {
        if (disk.keyObject)
            disk.keyObject->active = 0;
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }

    SecureBuffer keyMaterial(record + mediarec::kWrappedKey, mediarec::kWrappedKeySize);
    {
        disk::AesEncryptor aes(dataKey.data(), 32);
        disk::CfbDecryptor cfb(&aes, record + mediarec::kKeyIv);
        cfb.ProcessString(keyMaterial.data(), keyMaterial.size());
    }
    if (!disk.keyObject || disk.keyObject->active == 0) {
        status = SetDiskKey(disk, keyMaterial.data());
        if (!NT_SUCCESS(status))
            return status;
        disk.placeholderKey = 0;
    }

    // The medium's progress as a whole-disk status of the disk's own. Loading the same record again
    // leaves the block and the regions alone: requests read them meanwhile, and rebuilding them in
    // place would show those requests a disk with nothing encrypted for a moment.
    std::array<std::uint8_t, kMetadataBlockSize> built{};
    std::uint8_t* block = built.data();
    std::memcpy(block, "ZXSB", 4);
    zxp::storeLe16(block + 4, 512);
    block[6] = 1;
    zxp::storeLe32(block + statblk::kFlags, conversion);
    zxp::storeLe64(block + statblk::kMbrEntries, zxp::loadLe64(record + mediarec::kFirstSector));
    zxp::storeLe64(block + statblk::kMbrEntries + 8, zxp::loadLe64(record + mediarec::kEndSector));
    zxp::storeLe64(block + statblk::kMbrEntries + 16, zxp::loadLe64(record + mediarec::kFront));
    zxp::storeLe32(block + statblk::kMbrMode, kModeRemovableWhole);
    if (built != disk.statusBlock) {
        disk.statusBlock = built;
        LoadStatusRegions(disk, disk.statusBlock.data());
    }
    disk.metadataPresent = 1;
    // A conversion chunk interrupted while it was written is settled before anything reads the medium.
    SettleMediaRecordChunk(disk);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
