#pragma once
// The per-disk object: the lower device every sector goes to, the disk's geometry and layout
// flags, its copies of the on-disk status and skip-chunk blocks, the region table that the sector
// map reads, its sector-key object, and the synchronisation queue it shares with its conversion.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/kernel/Io.h"
#include "disk/driver/SyncQueue.h"
#include "disk/driver/VolumeTable.h"
#include "formats/disk/SectorCipher.h"
#include "formats/disk/StatusBlock.h"

namespace zxp::fde {

inline constexpr std::size_t kRegionCount = 16;
inline constexpr std::size_t kMetadataBlockSize = 512;

// Region flags: those of the status block's entries.
using disk::kRegionBootable;
using disk::kRegionContainer;
using disk::kRegionConverting;
using disk::kRegionEncrypted;
using disk::kRegionLogical;
using disk::kRegionOperation;
using disk::kRegionProblem;
using disk::kRegionUnsupported;

// One region of the disk as the status block describes it. The front and the current sector move
// while requests read them, so they are atomic; the rest changes only while the disk is idle.
struct ZxpFdeRegion
{
    std::int64_t startSector = 0;
    std::int64_t totalSectors = 0;
    std::atomic<std::int64_t> lastWrittenSector{0}; // the conversion front: sectors below it are converted
    std::atomic<std::int64_t> currentSector{0};
    std::uint16_t reservedSectors = 0;
    std::uint16_t flags = 0;
};

struct KeyObjectDeleter
{
    void operator()(disk::ZxpFdeKeyObject* keyObject) const noexcept;
};
using KeyObjectPtr = std::unique_ptr<disk::ZxpFdeKeyObject, KeyObjectDeleter>;

struct ZxpFdeConversionState; // ConversionThreads.h
struct ZxpFdeRecordView;      // RemovableRecord.h

struct ZxpFdeDisk final : ZxpFdeSyncQueueDisk
{
    kernel::DeviceObject* filterDevice = nullptr;
    kernel::DeviceObject* lowerDevice = nullptr; // target of all sector I/O
    kernel::DeviceObject* physicalDevice = nullptr;
    std::uint32_t diskNumber = 0;
    std::uint32_t partitionNumber = 0;
    std::uint32_t firstUsableSector = 63;
    std::uint32_t busType = 0xFFFFFFFFu; // the storage bus of the device descriptor; all ones when unknown
    std::uint64_t totalSectors = 0;
    std::uint32_t sectorSize = 512;

    std::atomic<std::uint8_t> bootDisk{0};
    std::uint8_t loaderPresent = 0;
    std::uint8_t removableMediaDisk = 0;
    std::atomic<std::uint8_t> conversionPaused{0};
    std::uint8_t noPartitionTable = 0;
    std::uint8_t slotIndex = 0;
    std::atomic<std::uint8_t> isProtected{0};
    std::atomic<std::uint8_t> encrypting{0};
    std::atomic<std::uint8_t> decrypting{0};
    std::atomic<std::uint8_t> conversionThreadRunning{0};
    std::atomic<std::uint32_t> stopCode{0};
    std::atomic<bool> removing{false}; // the removal event: set once the disk is going away
    // The status block in memory is newer than the disk's copy: its last write failed. Cleared by
    // the next write that succeeds; re-initialisation writes marked blocks again.
    std::atomic<std::uint8_t> statusRewrite{0};

    std::array<std::uint8_t, kMetadataBlockSize> statusBlock{}; // ZXSB or ZXGS
    std::array<std::uint8_t, kMetadataBlockSize> skipChunk{};   // ZXSK
    std::array<std::uint8_t, 16> securityIdentity{};

    std::uint32_t regionCount = 0;
    std::array<ZxpFdeRegion, kRegionCount> regions{};

    std::unique_ptr<ZxpFdeSyncQueue> syncQueue;
    ZxpFdeDirectIoGate directIo; // the filter's requests that go straight down, past the queue
    KeyObjectPtr keyObject;
    std::atomic<std::uint8_t> metadataPresent{0}; // the filter's writes read it
    std::uint32_t chunkMultiplier = 0;
    std::uint8_t fixedSectorLayout = 0;
    std::uint8_t gptDisk = 0;
    std::atomic<std::uint64_t> recordSector{0}; // the filter's reads and writes read it
    std::uint16_t loaderVersion = 0;
    std::vector<std::uint8_t> fsHeader; // the pre-boot file system's header, empty when the disk has none
    std::uint64_t fsStart = 0;
    std::uint32_t partitionMask = 0; // 0: not yet computed
    std::uint8_t placeholderKey = 0; // the key loaded is the publicly known placeholder
    // The conversion thread, where its progress goes and its counters; made by the first start.
    std::shared_ptr<ZxpFdeConversionState> conversion;

    // The removable-media record: a copy of the sector that holds it and the record's offset there.
    // Both belong to whoever loads the record or converts the medium; requests read recordView.
    std::vector<std::uint8_t> recordSectorCopy; // 512 bytes while a record is loaded, else empty
    std::int32_t recordOffset = -1;
    // What the filter reads of the loaded record: a copy that never changes once published, swapped
    // whole when the record is loaded again or dropped. Null while no record is loaded. The lock is
    // held only to take or swap the pointer (CurrentRecordView), never across I/O.
    mutable std::mutex recordViewLock;
    std::shared_ptr<const ZxpFdeRecordView> recordView;
    std::uint8_t removableRecordFound = 0;
    ZxpFdeVolumeTable volumes;

    // What the synchronisation queue needs of the disk.
    std::uint32_t bytesPerSector() const override { return sectorSize; }
    bool removableMedia() const override { return removableMediaDisk != 0; }
    NTSTATUS ForwardAndWait(IoRequest& request) override;
    NTSTATUS DecryptAfterRead(std::uint8_t* data, std::uint32_t byteCount, std::uint64_t byteOffset,
                              bool force) override;
    NTSTATUS EncryptForWrite(const std::uint8_t* source, std::uint8_t* target, std::uint32_t byteCount,
                             std::uint64_t byteOffset, bool force) override;
    NTSTATUS ReadSectors(std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer,
                         std::uint32_t stackFlags) override;
    NTSTATUS WriteSectors(std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer,
                          std::uint32_t stackFlags) override;
    void SetRegionCurrentSector(std::uint32_t region, std::uint64_t sector) override;
    void SetRegionLastWritten(std::uint32_t region, std::uint64_t sector, bool removable) override;
    // The conversion's write-ahead record and front commit (ConversionThreads.cpp).
    NTSTATUS BeginChunkWrite(std::uint32_t region, std::uint64_t first, std::uint32_t count, bool encrypt,
                             std::uint64_t check) override;
    NTSTATUS CommitChunk(std::uint32_t region, std::uint64_t front, bool removable) override;
    ZxpFdeDirectIoGate* DirectIoGate() override { return &directIo; }
    bool ConversionReadAhead() const override { return removableMediaDisk == 0; }
    NTSTATUS SettleChunkInFlight() override;
};

// Readies a disk object for the slot: buffers cleared, key object, chunk multiplier and
// synchronisation queue.
NTSTATUS InitDisk(ZxpFdeDisk& disk, std::uint8_t slotIndex);
// Performs what the disk's queue still holds, stops its worker and wipes the disk's key and blocks.
void DestroyDisk(ZxpFdeDisk& disk);
// Stops the disk's conversion with the stop code; nothing when no conversion thread runs.
NTSTATUS StopConversion(ZxpFdeDisk& disk, std::uint32_t stopCode);

// Asks the lower device for the sector size and length; the whole disk when it answers nothing.
// Whether the disk is a removable-media disk follows from its bus and media type
// (IsRemovableMediaOnBus); a device that answers no storage descriptor is not one.
NTSTATUS QueryDiskDevice(ZxpFdeDisk& disk);

// The removable bus table: a FireWire or USB disk is a removable-media disk even with fixed media
// (it is carried away as a whole); an SD or MMC card, or a disk on a bus nobody named, only when its
// medium is removable; a disk on any other bus never.
bool IsRemovableMediaOnBus(std::uint32_t busType, std::uint32_t mediaType);

// Synchronous read of count sectors of the disk's own size, up to retries + 1 attempts; a retry
// count of -1 reads nothing and fails.
NTSTATUS ReadSectors(ZxpFdeDisk& disk, std::uint64_t sector, std::uint32_t count, std::uint8_t* buffer,
                     std::uint32_t stackFlags, std::int32_t retries);
// One write of count sectors of the disk's own size, always with force-direct-write.
NTSTATUS WriteSectors(ZxpFdeDisk& disk, std::uint64_t sector, std::uint32_t count, const std::uint8_t* buffer,
                      std::uint32_t stackFlags);
// Reads one sector and decrypts it in place as the sector map says.
NTSTATUS ReadDecryptedSector(ZxpFdeDisk& disk, std::uint64_t sector, std::uint8_t* buffer);
NTSTATUS ZeroSector(ZxpFdeDisk& disk, std::uint64_t sector);
// True when the sector reads and all its bytes are zero.
bool IsZeroSector(ZxpFdeDisk& disk, std::uint64_t sector);

} // namespace zxp::fde
