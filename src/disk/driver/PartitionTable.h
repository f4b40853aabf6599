#pragma once
// The MBR partition tables of a disk as the driver reads them: which entries it handles, the chain
// of extended boot records, the partition mask of a conversion, a fresh MBR status block built
// from the tables, and the restore of the MBR that the loader replaced. The tables come from the
// disk, so every walk of the extended chain is bounded and stops on a record it has seen before.
#include <array>
#include <cstdint>
#include <vector>

#include "disk/driver/Disk.h"
#include "disk/layout/DriveLayout.h"

namespace zxp::fde {

inline constexpr NTSTATUS kStatusNoSavedMbr = static_cast<NTSTATUS>(0xC001001Du);

// The tables' reading the driver shares with the service.
using disk::GptLayout;
using disk::GptPartition;
using disk::IsExtendedPartitionType;
using disk::IsHandledPartitionType;
using disk::kMaxEbrRecords;
using disk::kMaxGptTableEntries;
using disk::NextEbrOffset;

bool IsUsablePrimaryEntry(const ZxpFdeDisk& disk, const std::uint8_t* entry16);
// Whether sector 0 carries the label of a FAT, NTFS or exFAT boot record. The labels lie in what
// an MBR keeps as boot code, so a disk formatted whole and partitioned later may still carry one:
// only IsBareVolumeSector tells a bare volume.
bool IsVolumeBootRecord(const std::uint8_t* sector0);
// Whether sector 0 is the boot record of a file system made on the whole device, not a partition
// table: a boot record's label, and neither a GPT protective entry nor a well-formed partition
// entry of any type. A boot record's code lies where a table's entries would, so an entry counts
// only when its boot flag is 0 or 0x80 and it lies on the disk away from sector 0.
bool IsBareVolumeSector(const ZxpFdeDisk& disk, const std::uint8_t* sector0);
// Index of the first usable primary entry of sector 0 and its start, or -1.
int FindFirstUsablePrimary(const ZxpFdeDisk& disk, const std::uint8_t* sector0, std::uint64_t* start);

// Bits 0..3 the primary partitions, 4..13 the logical drives; computed once and cached.
std::uint32_t GetPartitionMask(ZxpFdeDisk& disk);
// A fresh ZXSB block (version 1.1, its checksum set) from the disk's partition tables.
NTSTATUS BuildMbrStatusBlock(ZxpFdeDisk& disk, std::uint8_t* out512);
// The basic data partition type {EBD0A0A2-B9E5-4433-87C0-68B6B72699C7} as stored.
inline constexpr std::array<std::uint8_t, 16> kGptBasicDataType = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                                   0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Reads the primary table: the header must carry its signature and both check values must fit,
// and every used entry must lie inside the usable area, or nothing is taken (STATUS_UNSUCCESSFUL;
// a failed read answers its own status).
NTSTATUS ReadGptLayout(ZxpFdeDisk& disk, GptLayout& layout);
// A ZXGS block prepared for an encryption start from the table: a zeroed block (version 1.0), or
// the given copy of the disk's own block with its entries kept; mode word = layoutType; layout 5 puts
// the whole usable area in entry 0 with Op, layouts 6 (partitions whose mask bit is set) and 7
// (every partition) fill entries 0 to 10 from the partitions and give the chosen ones Op, or Unsup
// when they are not basic data partitions. Sealed. STATUS_INVALID_PARAMETER for any other layout.
NTSTATUS BuildGptStatusBlock(const GptLayout& layout, std::uint32_t layoutType, std::uint32_t partitionMask,
                             const std::uint8_t* copy512, std::uint8_t* out512);
// Writes the saved original MBR back to sector 0; kStatusNoSavedMbr when the disk keeps none.
NTSTATUS RestoreOriginalMbr(ZxpFdeDisk& disk);

} // namespace zxp::fde
