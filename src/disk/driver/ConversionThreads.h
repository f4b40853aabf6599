#pragma once
// Background conversion of a disk: one thread per converting disk walks the extents selected for
// conversion (the whole disk, GPT partitions, MBR primary partitions and logical drives), cuts each
// into chunks and has the disk's synchronisation-queue worker convert them one at a time.
//
// Every chunk is written ahead: the status block first records the chunk in flight with a
// fingerprint of its ciphertext and is flushed, then the chunk is written in place and flushed, and
// only then does the status block move the front (flushed again) and the sector map follow it. After
// an interruption anywhere in that sequence the status block either still has its old front and no
// record (nothing of the chunk was written), or names the chunk in flight, whose written prefix the
// fingerprint finds; RecoverInterruptedChunk settles it before anything else reads the disk's map.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "disk/driver/Disk.h"
#include "disk/driver/client/FdeProtocol.h"
#include "disk/kernel/Sync.h"

namespace zxp::fde {

// Interrupt codes of a conversion (2 sleep, 3 hibernation, 4 shutdown and 6 battery come from the
// power paths).
inline constexpr std::uint32_t kInterruptChunkFailed = 5; // a chunk could not be converted
inline constexpr std::uint32_t kStopCodeRemoval = 7;      // eject or removal; also a closed queue
inline constexpr std::uint32_t kInterruptBadExtent = 9;   // an extent of the status block lies outside the disk
inline constexpr std::uint32_t kStopCodeReversal = 8;     // an encryption under way stopped to be reversed

inline constexpr std::uint32_t kDefaultChunkSectors = 1024;

// The disk matches no state of the chunk in flight, or its record is not valid.
inline constexpr NTSTATUS kStatusDataError = static_cast<NTSTATUS>(0xC000003Eu);
// The disk has no status block location.
inline constexpr NTSTATUS kStatusNotFound = static_cast<NTSTATUS>(0xC0000225u);

// The status block's record of the chunk in flight, in bytes the block leaves unused in both forms.
namespace inflight {
inline constexpr std::size_t kKind = 480; // 0 none, 1 encrypting, 2 decrypting
inline constexpr std::size_t kRegion = 481;
inline constexpr std::size_t kMarker = 482; // 16-bit kMarkerValue while a record is present
inline constexpr std::size_t kFirst = 484;  // 64-bit
inline constexpr std::size_t kCount = 492;  // 32-bit
inline constexpr std::size_t kCheck = 496;  // 64-bit, ChunkCheck of the chunk's ciphertext
inline constexpr std::uint16_t kMarkerValue = 0x4A43;
} // namespace inflight

// The same record in the media record of a removable medium, in the twenty bytes its conversion
// state leaves unused. The chunk's first sector follows from the front (encryption writes at the
// front, decryption ends there); its low word is kept to check that.
namespace mediaflight {
inline constexpr std::size_t kKind = 224;
inline constexpr std::size_t kRegion = 225;
inline constexpr std::size_t kMarker = 226;
inline constexpr std::size_t kCount = 228;
inline constexpr std::size_t kCheck = 232;
inline constexpr std::size_t kFirstLow = 240;
inline constexpr std::size_t kSize = 20;
} // namespace mediaflight

// What one started thread is told.
struct ConversionThreadParams
{
    ZxpFdeDisk* disk = nullptr;
    std::uint8_t resume = 0;  // continue from the recorded fronts
    std::uint8_t chunked = 1; // 0: one sector per chunk
    std::uint8_t request200 = 0;
    std::uint8_t request400 = 0;
    std::uint32_t partitionMask = 0; // 0xFFFFFFFF: the whole disk
    std::uint32_t layoutType = 0;
    std::uint32_t reserved[2] = {};
};

// Per-disk conversion state beside the disk object.
struct ZxpFdeConversionState
{
    std::mutex threadLock; // the thread object: started, waited for, released
    std::unique_ptr<kernel::SystemThread> thread;
    kernel::KernelEvent finished{kernel::EventType::Notification, true};
    std::atomic<std::thread::id> threadId{};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint32_t> lastResult{0}; // the code with which the last run ended
};

// The conversion state of the disk, made on first use; null only when it cannot be had.
ZxpFdeConversionState* ConversionStateOf(ZxpFdeDisk& disk);

// The first sector of the disk's "statblk" file, sector 10 on the fixed-sector layout, or -1 when the
// disk has no such file: nothing is then written.
std::int64_t StatusLocation(const ZxpFdeDisk& disk);
// Seals the in-memory status block, writes it to its location and flushes it. A removable medium
// keeps its progress in its media record instead: WriteMediaRecord.
NTSTATUS WriteStatusBlock(ZxpFdeDisk& disk);
// True for a removable medium whose loaded media record holds its conversion state.
bool UsesMediaRecord(const ZxpFdeDisk& disk);
// Copies the conversion state of the in-memory status block (Flags, extent, front, stop code, chunk
// in flight) into the media record and writes the record sector, flushed. Only over a sector that
// still carries this medium's record; everything else in that sector is kept as the medium has it.
NTSTATUS WriteMediaRecord(ZxpFdeDisk& disk);
// Takes the media record's chunk in flight into the status block and settles it as
// RecoverInterruptedChunk does. Called once the record and the medium's key are loaded.
NTSTATUS SettleMediaRecordChunk(ZxpFdeDisk& disk);
// Asks the lower device to make what it was given durable; a device without a cache has nothing to do.
NTSTATUS FlushLowerDevice(ZxpFdeDisk& disk);

// Settles the chunk that the status block records in flight: finds how far its write reached; a
// chunk written whole moves the front, a part-written one gets its written sectors back as they
// were and the front stays. Then the record is cleared. Success when no chunk is in flight;
// kStatusDataError (record kept, nothing written) when the disk matches no prefix of the chunk.
// Discovery and the media record's loading call it directly; a conversion thread has the disk's
// queue worker run it, inside a window over the chunk's sectors, so no request over them runs meanwhile.
NTSTATUS RecoverInterruptedChunk(ZxpFdeDisk& disk);
// True while the status block records a chunk in flight.
bool ChunkInFlight(const ZxpFdeDisk& disk);

// Claims the disk (unless resuming) and starts its conversion thread. direction 0 encrypts,
// 1 decrypts; layout 3 converts a removable medium whose media record is loaded, layout 2 converts
// nothing (and claims nothing). 0, or a conversion result, or the thread creation's status.
std::uint32_t StartConversionThread(ZxpFdeDisk& disk, std::uint32_t direction, std::uint32_t partitionMask,
                                    std::uint32_t layoutType, bool resume, bool request200, bool request400);
// Waits until the disk's conversion thread has ended (at once from that thread itself).
void WaitForConversionThread(ZxpFdeDisk& disk);
// Waits for the thread and drops the conversion state (the disk is going away).
void ReleaseConversionState(ZxpFdeDisk& disk);

// Progress from the status block: sectors done and in total.
void GetEncryptionProgress(const ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total);
void GetDecryptionProgress(const ZxpFdeDisk& disk, std::uint64_t& done, std::uint64_t& total);

} // namespace zxp::fde
