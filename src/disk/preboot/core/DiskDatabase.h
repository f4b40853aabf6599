#pragma once
// The pre-boot manager's picture of the machine's disks before any login: partitions from GPT or
// MBR, the driver's loader marks, its pre-boot file system (ZXPFS), which partitions its status block
// calls encrypted, and the boot log. Everything here is read from disks, so every offset, count and
// length is checked before use; nothing is allocated.
#include <cstddef>
#include <cstdint>

#include "disk/preboot/core/Firmware.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/Zxpfs.h"

namespace zxp::boot {

inline constexpr std::size_t kMaxDisks = 16;
inline constexpr std::size_t kMaxPartitions = 256;
inline constexpr std::size_t kGptEntryArrayLimit = 128 * 1024;

inline constexpr std::uint32_t kDiskFsMounted = 0x01;
inline constexpr std::uint32_t kDiskSystem = 0x02;
inline constexpr std::uint32_t kDiskSafeStartPending = 0x04;

inline constexpr std::uint32_t kLoaderFlagSafeStart = disk::loaderheader::kFlagSafeStart;
inline constexpr std::uint32_t kLoaderFlagDisabled = 0x08;
inline constexpr std::uint32_t kLoaderFlagSystemDisk = disk::loaderheader::kFlagSystemDisk;

inline constexpr std::uint32_t kPartitionFiltered = 0x01;

// Which status entry said a partition holds ciphertext.
enum class StatusEntryKind : std::uint8_t
{
    None,
    Gpt,       // a ZXGS entry with the partition's unique GUID
    Mbr,       // ZXSB entry n for primary partition n
    WholeDisk, // the whole-disk entry of a ZXGS block in whole-disk mode, covering the partition
};

struct PartitionRecord
{
    std::uint64_t firstLba;
    std::uint64_t endLba; // GPT: the entry's ending LBA (inclusive); MBR: first + count
    std::uint8_t id[16];  // GPT: unique GUID; MBR: the 1-based number in the first word
    std::uint8_t type[16];
    std::uint32_t gptIndex; // in the GPT entry array; 0 on MBR
    std::uint32_t mbrNumber;
    std::uint8_t mbrType;
    std::uint8_t disk;
    std::uint32_t flags;
    StatusEntryKind statusKind;
    std::uint8_t statusEntry;
};

// The files of a mounted ZXPFS: absolute first sector (0 absent) and sectors allocated.
struct PrebootFile
{
    std::uint64_t lba;
    std::uint32_t sectors;
};

enum class PrebootFileId
{
    Users,
    SystemData,  // sdatblk
    Security,    // secblk
    StatusBlock, // statblk
    BootLog,     // zxbrlog
    Keyboard,    // keybd
    Count,
};
const char* PrebootFileName(PrebootFileId id);

struct DiskRecord
{
    std::size_t device; // the firmware's block device
    std::uint32_t blockSize;
    std::uint64_t lastBlock;
    bool gpt;
    std::uint8_t id[16]; // GPT disk GUID, or the MBR signature in the first 4 bytes
    std::uint32_t flags;
    bool loaderPresent;
    std::uint64_t loaderLba;
    std::uint32_t loaderFlags; // the whole word, kept for the system disk
    std::uint64_t fsLba;
    std::uint32_t firstPartition;
    std::uint32_t partitionCount;
    disk::ZxpfsVolume fs;
    PrebootFile files[static_cast<int>(PrebootFileId::Count)];
    bool statusRead;
    std::uint8_t status[512];
    std::uint8_t statusMode;
};

struct DiskDatabase
{
    DiskRecord disks[kMaxDisks];
    std::size_t diskCount;
    PartitionRecord partitions[kMaxPartitions];
    std::size_t partitionCount;
};

// Builds the database over every whole-disk block device (partition handles add nothing: their
// own sector 0 is a volume's boot sector, not a partition table). kNotFound without block devices.
// Repairs a boot-log header that lacks its marks (the one write), unless `readOnly`.
Status BuildDiskDatabase(Firmware& firmware, DiskDatabase* database, bool readOnly = false);

// The partition of `disk` whose record carries the 16-byte identifier, or null.
const PartitionRecord* FindPartition(const DiskDatabase& database, std::size_t disk, const std::uint8_t* id16);

// Boot log: 32-byte slots, slot 0 the header (0xFF, next slot at 12, 0xFE1B99E2 at 16).
inline constexpr std::uint32_t kBootLogSignature = disk::bootlog::kSignature;
inline constexpr std::uint32_t kBootLogSlotLimit = disk::bootlog::kSlotLimit;
// The slot the next entry goes to: the header's number when it lies inside the file and below
// 800, else 1 (never the header).
std::uint32_t BootLogNextSlot(std::uint32_t stored, std::uint32_t fileSectors);
// Appends one entry (time from the firmware clock, up to 20 bytes of data) to the disk's boot log;
// nothing without one. Write failures are reported, never fatal to the caller.
Status WriteBootLogEntry(Firmware& firmware, const DiskRecord& disk, std::uint8_t type, std::uint8_t subtype,
                         const void* data, std::size_t length);

} // namespace zxp::boot
