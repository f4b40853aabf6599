#pragma once
// The conversion status block of a protected disk (the ZXPFS file statblk): "ZXSB" on MBR disks,
// "ZXGS" on GPT disks. The driver keeps it; the pre-boot manager reads it to learn which
// partitions hold ciphertext.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

// Offsets into the 512-byte ZXSB and ZXGS blocks.
namespace statblk {
inline constexpr std::uint32_t kFlagEncrypting = 0x1;
inline constexpr std::uint32_t kFlagDecrypting = 0x2;
inline constexpr std::uint32_t kFlagEncrypted = 0x4;
inline constexpr std::size_t kFlags = 8;
// ZXSB: entry 0 spans the disk, entries 1 to 4 are the primary partitions 1 to 4, then one spare.
// Each: start 8, total 8, last written 8 (at 16), current 8 (at 24), reserved 2 (at 32), flags 2
// (at 34), one spare byte.
inline constexpr std::size_t kMbrEntries = 16;
inline constexpr std::size_t kMbrEntrySize = 37;
inline constexpr std::size_t kMbrPrimaryEntries = 6;
inline constexpr std::size_t kMbrMode = 242;
inline constexpr std::size_t kMbrLogicalCount = 250;
inline constexpr std::size_t kMbrLogicalEntries = 252;
inline constexpr std::size_t kMbrLogicalEntrySize = 16;
inline constexpr std::size_t kMbrMaxLogical = 10;
// ZXGS: eleven entries of partition GUID 16, start 8 (at 16), total 8 (at 24), last written 8 (at
// 32), bits 1 (at 40: 0x01 encrypted, 0x02 operation, 0x04 converting, 0x08 problem, 0x10
// unsupported).
inline constexpr std::size_t kGptEntries = 16;
inline constexpr std::size_t kGptEntrySize = 41;
inline constexpr std::size_t kGptEntryCount = 11;
inline constexpr std::size_t kGptMode = 471;
inline constexpr std::uint8_t kGptBitEncrypted = 0x01;
inline constexpr std::uint8_t kGptBitOperation = 0x02;
inline constexpr std::uint8_t kGptBitConverting = 0x04;
} // namespace statblk

// Region flags of ZXSB entries (and of the driver's region table).
inline constexpr std::uint16_t kRegionEncrypted = 0x01;
inline constexpr std::uint16_t kRegionBootable = 0x02;
inline constexpr std::uint16_t kRegionContainer = 0x04;
inline constexpr std::uint16_t kRegionOperation = 0x08;
inline constexpr std::uint16_t kRegionConverting = 0x10;
inline constexpr std::uint16_t kRegionProblem = 0x20;
inline constexpr std::uint16_t kRegionUnsupported = 0x40;
inline constexpr std::uint16_t kRegionLogical = 0x80;

// GPT entry bits as region flags (the driver's region table and the pre-boot filter read both
// block kinds through these).
constexpr std::uint16_t RegionFlagsFromGptBits(std::uint8_t bits)
{
    return static_cast<std::uint16_t>(((bits & 0x01) ? kRegionEncrypted : 0) | ((bits & 0x02) ? kRegionOperation : 0) |
                                      ((bits & 0x04) ? kRegionConverting : 0) | ((bits & 0x08) ? kRegionProblem : 0) |
                                      ((bits & 0x10) ? kRegionUnsupported : 0) | ((bits >> 5) << 8));
}

// The ciphertext rule of a region, the one place the driver and the pre-boot filter take it from:
// the first sector past the region's ciphertext. An encrypted region that is not converting is
// ciphertext over its whole extent; otherwise the sectors below its front are, and the front
// itself is not (the conversion has not written it yet).
constexpr std::int64_t CiphertextEnd(std::uint16_t regionFlags, std::int64_t start, std::int64_t total,
                                     std::int64_t front)
{
    if ((regionFlags & kRegionEncrypted) != 0 && (regionFlags & kRegionConverting) == 0) {
        const std::int64_t length = total < 0 ? 0 : total;
        return start > INT64_MAX - length ? INT64_MAX : start + length;
    }
    return front;
}

// Layout modes of the status block.
inline constexpr std::uint32_t kModeMbrWholeDisk = 0;
inline constexpr std::uint32_t kModeMbrPartitions = 1;
inline constexpr std::uint32_t kModeRemovableWhole = 3;
inline constexpr std::uint32_t kModeGptWholeDisk = 5;
inline constexpr std::uint32_t kModeGptPartitions = 6;
inline constexpr std::uint32_t kModeGptWholeByPartitions = 7;

} // namespace zxp::disk
