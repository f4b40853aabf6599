#pragma once
// The MBR partition tables of a disk as the driver reads them: which entries it handles, the chain
// of extended boot records, the partition mask of a conversion, a fresh MBR status block built
// from the tables, and the restore of the MBR that the loader replaced. The tables come from the
// disk, so every walk of the extended chain is bounded and stops on a record it has seen before.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

inline constexpr NTSTATUS kStatusNoSavedMbr = static_cast<NTSTATUS>(0xC001001Du);
// At most this many extended boot records are read in one walk.
inline constexpr std::uint32_t kMaxEbrRecords = 128;

bool IsHandledPartitionType(std::uint8_t type);
bool IsExtendedPartitionType(std::uint8_t type);
bool IsUsablePrimaryEntry(const ZxpFdeDisk& disk, const std::uint8_t* entry16);
// Index of the first usable primary entry of sector 0 and its start, or -1.
int FindFirstUsablePrimary(const ZxpFdeDisk& disk, const std::uint8_t* sector0, std::uint64_t* start);
// Start field of the record's first extended entry, 0 when it has none.
std::uint32_t NextEbrOffset(const std::uint8_t* ebr);

// Bits 0..3 the primary partitions, 4..13 the logical drives; computed once and cached.
std::uint32_t GetPartitionMask(ZxpFdeDisk& disk);
// A fresh ZXSB block (version 1.1, its checksum set) from the disk's partition tables.
NTSTATUS BuildMbrStatusBlock(ZxpFdeDisk& disk, std::uint8_t* out512);
// Writes the saved original MBR back to sector 0; kStatusNoSavedMbr when the disk keeps none.
NTSTATUS RestoreOriginalMbr(ZxpFdeDisk& disk);

} // namespace zxp::fde
