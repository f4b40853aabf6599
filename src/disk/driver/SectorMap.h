#pragma once
// Which sectors of a protected disk hold ciphertext, and the buffer transforms that follow that
// map: sectors before the first usable sector, the loader file (skip chunk) and the extended boot
// records are never transformed, and during a conversion only the sectors below the front of each
// region are ciphertext.
#include <cstdint>

#include "disk/driver/Disk.h"

namespace zxp::fde {

inline constexpr NTSTATUS kStatusNoKeyObject = static_cast<NTSTATUS>(0xC0010001u);

// Status block layouts and modes, shared with the pre-boot manager.
namespace statblk {
using namespace disk::statblk;
}
using disk::kModeGptPartitions;
using disk::kModeGptWholeByPartitions;
using disk::kModeGptWholeDisk;
using disk::kModeMbrPartitions;
using disk::kModeMbrWholeDisk;
using disk::kModeRemovableWhole;

bool IsGptStatusBlock(const ZxpFdeDisk& disk);
std::uint32_t StatusMode(const ZxpFdeDisk& disk);

// Loads the 64 bytes of key material (only the first 32 are used) and makes the transforms run.
NTSTATUS SetDiskKey(ZxpFdeDisk& disk, const std::uint8_t* keyMaterial64);
// Fills the region table from a ZXSB or ZXGS block (anything else leaves it empty).
void LoadStatusRegions(ZxpFdeDisk& disk, const std::uint8_t* block512);

// -1 never transformed, else 0.
int IsSectorExcluded(const ZxpFdeDisk& disk, std::int64_t sector);
// 1 ciphertext, 0 plaintext, -1 excluded; regionIndex -1 finds the region itself.
int IsSectorEncrypted(const ZxpFdeDisk& disk, std::int64_t sector, int regionIndex);
int FindRegion(const ZxpFdeDisk& disk, std::int64_t sector);
// True when the disk holds ciphertext but no active key: the host can then neither read it as the
// system would nor write plaintext where ciphertext belongs.
bool EncryptedWithoutKey(const ZxpFdeDisk& disk);
// True when a write of `count` units at `byteOffset` would land in ciphertext the host has no key
// for: it would leave plaintext among ciphertext, so it must be refused.
bool WriteNeedsMissingKey(const ZxpFdeDisk& disk, std::uint64_t byteOffset, std::uint32_t count);
// 2 the whole run lies below its region's front, 1 the front lies in the run, 0 otherwise (or no region).
int RegionRangeState(const ZxpFdeDisk& disk, std::int64_t sector, std::int64_t count);

// Whole 512-byte units at a byte offset of the disk; dst and src may be the same buffer. `force`
// transforms every sector that is not excluded whatever the map says (the conversion's chunks).
NTSTATUS EncryptForWrite(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                         std::uint64_t byteOffset, bool force);
NTSTATUS DecryptAfterRead(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                          std::uint64_t byteOffset, bool force);
// Exactly the sectors the map calls ciphertext, one by one (the dump path).
NTSTATUS EncryptSectors(ZxpFdeDisk& disk, std::uint8_t* dst, const std::uint8_t* src, std::uint32_t count,
                        std::uint64_t byteOffset);

} // namespace zxp::fde
