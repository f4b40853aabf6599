#pragma once
// The chunk journal of a conversion: the status-block and media-record writes, and the record of
// the chunk in flight that makes each chunk safe against an interruption.
//
// Every chunk is written ahead: the status block first records the chunk in flight with a
// fingerprint of its ciphertext and is flushed, then the chunk is written in place and flushed, and
// only then does the status block move the front (flushed again) and the sector map follow it. After
// an interruption anywhere in that sequence the status block either still has its old front and no
// record (nothing of the chunk was written), or names the chunk in flight, whose written prefix the
// fingerprint finds; RecoverInterruptedChunk settles it before anything else reads the disk's map.
// Discovery settles a record it finds; a conversion thread settles one through the disk's queue.
#include <cstddef>
#include <cstdint>

#include "disk/driver/Disk.h"
#include "formats/disk/ChunkInFlight.h"

namespace zxp::fde {

// The disk matches no state of the chunk in flight, or its record is not valid.
inline constexpr NTSTATUS kStatusDataError = static_cast<NTSTATUS>(0xC000003Eu);
// The disk has no status block location.
inline constexpr NTSTATUS kStatusNotFound = static_cast<NTSTATUS>(0xC0000225u);

// The status block's record of the chunk in flight (kept with the block's format, which the
// pre-boot filter reads too).
namespace inflight = disk::inflight;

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
// Settles the chunk in flight as an item of the disk's queue, inside a window over its sectors:
// requests queued meanwhile are performed before or after it, never while its sectors are half put
// right. A queue that is closing takes nothing: the record stays on the disk, to be settled when it
// is next found.
NTSTATUS SettleChunkInQueue(ZxpFdeDisk& disk);

} // namespace zxp::fde
