#pragma once
// The record of a conversion chunk in flight, which the status block carries while a chunk is
// written in place, and the search for how much of that chunk reached the disk. The driver settles
// an interrupted chunk with it at attach; the pre-boot filter uses the same search to read such a
// chunk correctly before the driver has run.
//
// The record names the chunk and a fingerprint of its ciphertext: per 512-byte unit the
// exclusive-or of its sixty-four little-endian 64-bit words, summed over the units. A sum of
// per-unit values lets every prefix of the chunk ("written up to here") be scored from two running
// totals in one pass. The ciphertext says nothing about the plaintext without the key.
#include <cstddef>
#include <cstdint>

#include "formats/disk/Bytes.h"

namespace zxp::disk {

// Offsets into the status block (bytes both block forms leave unused).
namespace inflight {
inline constexpr std::size_t kKind = 480; // 0 none, 1 encrypting, 2 decrypting
inline constexpr std::size_t kRegion = 481;
inline constexpr std::size_t kMarker = 482; // 16-bit kMarkerValue while a record is present
inline constexpr std::size_t kFirst = 484;  // 64-bit
inline constexpr std::size_t kCount = 492;  // 32-bit
inline constexpr std::size_t kCheck = 496;  // 64-bit, ChunkCheck of the chunk's ciphertext
inline constexpr std::size_t kSize = 28;
inline constexpr std::uint16_t kMarkerValue = 0x4A43;
inline constexpr std::uint8_t kEncrypting = 1;
inline constexpr std::uint8_t kDecrypting = 2;
} // namespace inflight

inline std::uint64_t UnitCheck(const std::uint8_t* unit512)
{
    std::uint64_t fold = 0;
    for (std::size_t i = 0; i < 512; i += 8)
        fold ^= zxp::loadLe64(unit512 + i);
    return fold;
}

inline std::uint64_t ChunkCheck(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at + 512 <= bytes; at += 512)
        sum += UnitCheck(data + at);
    return sum;
}

struct ChunkInFlightRecord
{
    std::uint8_t kind; // inflight::kEncrypting or kDecrypting; anything else is not a chunk
    std::uint8_t region;
    std::uint64_t first;
    std::uint32_t count;
    std::uint64_t check;
};

// The record a status block carries; false when it carries none (no kind, or no marker). The
// values are as stored: callers check them against their disk before use.
inline bool ReadChunkInFlight(const std::uint8_t* block512, ChunkInFlightRecord* record)
{
    if (block512[inflight::kKind] == 0 || zxp::loadLe16(block512 + inflight::kMarker) != inflight::kMarkerValue)
        return false;
    record->kind = block512[inflight::kKind];
    record->region = block512[inflight::kRegion];
    record->first = zxp::loadLe64(block512 + inflight::kFirst);
    record->count = zxp::loadLe32(block512 + inflight::kCount);
    record->check = zxp::loadLe64(block512 + inflight::kCheck);
    return true;
}

// The checks of one unit of the chunk: as the disk holds it now, and as it reads encrypted the way
// the conversion writes it (a unit that is ciphertext already comes out encrypted twice, which is
// what tells the written prefix from the rest).
using ChunkUnitChecks = bool (*)(void* context, std::uint32_t unit, std::uint64_t* asRead, std::uint64_t* asCipher);

// How many units of the chunk its interrupted write reached, counted from its first unit, in whole
// sectors of `unitsPerSector` units: the largest prefix whose disk state matches the recorded check
// (encrypting: the prefix is ciphertext and the rest plaintext; decrypting: the other way round).
// -1 when no prefix matches or `unitChecks` fails. Calls `unitChecks` twice per unit, in order.
std::int64_t FindWrittenPrefix(bool encrypting, std::uint32_t units, std::uint32_t unitsPerSector, std::uint64_t check,
                               ChunkUnitChecks unitChecks, void* context);

} // namespace zxp::disk
