#pragma once
// The records the driver writes and the pre-boot manager reads besides the status, user, security
// and system data blocks: the loader mark in sector 0, the loader file's header, the boot log
// (ZXPFS file zxbrlog) and the keyboard file (keybd). Both sides take their offsets from here.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

// Carried by the UEFI pre-boot manager's image, so that the tools that put it in place of the
// system's boot files can tell it from them: a copy of the manager kept as the "original" boot file
// would chain-load itself for ever.
namespace managermark {
inline constexpr char kImageMarker[] = "ZXBTMGRX image marker 1";
inline constexpr std::size_t kImageMarkerSize = sizeof(kImageMarker) - 1;
} // namespace managermark

// Sector 0 of a disk that starts through the loader.
namespace loadermark {
inline constexpr std::size_t kIdOffset = 2;
inline constexpr char kId[] = "Zentrox+"; // 8 bytes, no terminator on disk
inline constexpr std::size_t kIdSize = 8;
inline constexpr std::size_t kReferenceOffset = 24; // "ZXBL", then the loader file's first sector
inline constexpr std::size_t kLoaderLba = 28;       // 64-bit
} // namespace loadermark

// The loader file's first sector: the loader image's header as the driver fills it in.
namespace loaderheader {
inline constexpr std::size_t kSignatureOffset = 4;
inline constexpr char kSignature[] = "ZXVS"; // 4 bytes
inline constexpr std::size_t kVersionMajor = 8;
inline constexpr std::size_t kVersionMinor = 9;
inline constexpr std::size_t kFlags = 10;
inline constexpr std::size_t kFsStart = 14;  // 64-bit: the pre-boot file system's first sector
inline constexpr std::size_t kFsOffset = 22; // 32-bit: bytes from the file's start to that file system
inline constexpr std::size_t kOptions1 = 26;
inline constexpr std::size_t kOptions2 = 30;
inline constexpr std::uint32_t kFsOffsetBytes = 0x00010000;
inline constexpr std::uint32_t kFlagFsPresent = 0x01;
inline constexpr std::uint32_t kFlagSafeStart = 0x04;
inline constexpr std::uint32_t kFlagSystemDisk = 0x10;
inline constexpr std::uint16_t kOptionsFromVersion = 59;
} // namespace loaderheader

// zxbrlog: 32-byte slots, sixteen to a sector; slot 0 is the header.
namespace bootlog {
inline constexpr char kName[] = "zxbrlog";
inline constexpr std::size_t kMark = 0; // 0xFF once the log is marked
inline constexpr std::uint8_t kMarkValue = 0xFF;
// The readers of the copied log (the driver host's SafeStartData, the system report) look for the
// whole first word set, so the manager sets all four bytes.
inline constexpr std::uint32_t kMarkWord = 0xFFFFFFFFu;
inline constexpr std::size_t kNextSlot = 12;
inline constexpr std::size_t kSignatureOffset = 16;
inline constexpr std::uint32_t kSignature = 0xFE1B99E2;
inline constexpr std::size_t kSlotSize = 32;
inline constexpr std::size_t kSlotsPerSector = 16;
inline constexpr std::uint32_t kSlotLimit = 800;
static_assert(kSlotSize * kSlotsPerSector == 512, "slots fill whole sectors");
} // namespace bootlog

// keybd: a first sector of map records, the maps in the sectors the records name.
namespace keybd {
inline constexpr char kName[] = "keybd";
inline constexpr char kMagic[] = "ZXKB"; // 4 bytes
inline constexpr std::size_t kVersion = 4;
inline constexpr std::uint8_t kVersionValue = 1;
inline constexpr std::size_t kCount = 5;
inline constexpr std::size_t kSelected = 6;
inline constexpr std::size_t kRecords = 7;
inline constexpr std::size_t kRecordSize = 72;
inline constexpr std::size_t kMaxRecords = 7;        // what the first sector holds
inline constexpr std::size_t kRecordFirstSector = 0; // 16-bit, from the file's start
inline constexpr std::size_t kRecordSectors = 2;     // 16-bit
inline constexpr std::size_t kRecordLayout = 4;      // 32-bit layout identifier
static_assert(kRecords + kRecordSize * kMaxRecords <= 512, "the records fit the first sector");
} // namespace keybd

} // namespace zxp::disk
