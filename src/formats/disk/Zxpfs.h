#pragma once
// The pre-boot file system ZXPFS: a flat directory of at most 31 named files, each a run of whole
// sectors at a fixed offset from the file system's first sector, kept inside the contiguous loader
// file. The header is the first two sectors: 32 slots of 32 bytes, slot 0 describing the file system
// itself. The driver, the pre-boot manager and the tools read it; the driver and the tools write it.
//
// A directory read from disk is checked before anything is looked up in it: a directory whose
// entries point outside the file system's area is refused, never followed, and a file that is not
// there is reported as absent, never as a sector number.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

inline constexpr std::size_t kZxpfsSectorSize = 512;
inline constexpr std::size_t kZxpfsHeaderSize = 1024;
inline constexpr std::uint32_t kZxpfsHeaderSectors = 2;
inline constexpr int kZxpfsSlots = 32;
inline constexpr std::size_t kZxpfsSlotSize = 32;
inline constexpr std::size_t kZxpfsNameLength = 8;

enum class ZxpfsStatus
{
    Ok,
    NoDirectory,  // nothing mounted / the disk has none
    BadMagic,     // slot 0 does not say "ZXPFS"
    InvalidEntry, // an entry is neither free nor a valid entry in use
    OutsideArea,  // an entry reaches into the header or past the end of the area
    NotFound,     // no entry in use carries the name
    OutOfRange,   // a sector beyond the file's allocation was asked for
    SlotInUse,    // a new entry was to go into a slot that is taken
    NoSpace,      // the area cannot hold a new entry
    BadArgument,
    IoError,
};

// A decoded directory slot.
struct ZxpfsEntry
{
    std::uint64_t nameKey; // the name as ZxpfsPackName gives it
    std::uint8_t inUse;    // 1 in use
    std::uint8_t state;    // 0 for a valid or free entry
    std::uint16_t sectorsUsed;
    std::uint16_t sectorsAllocated;
    std::uint16_t start; // relative to the file system's first sector
};

// The name's bytes up to its terminator or eight characters, padded with zero bytes, as one
// little-endian 64-bit key (so a name of eight characters needs no terminator).
std::uint64_t ZxpfsPackName(const char* name);
ZxpfsEntry ZxpfsReadEntry(const std::uint8_t* header, int slot);
void ZxpfsWriteEntry(std::uint8_t* header, int slot, const ZxpfsEntry& entry);

// Checks a header read from disk against the area that holds the file system (areaSectors sectors
// from its first sector, header included): slot 0 must carry the magic, every slot 1 to 31 must be
// free (in use 0, state 0) or a valid entry (in use 1, state 0) whose sectors lie after the header
// and inside the area with no more sectors in use than allocated.
ZxpfsStatus ZxpfsValidate(const std::uint8_t* header, std::uint32_t areaSectors);

// Zeroes the header and writes the default directory of a fresh loader: oldt0, oldmbr, statblk,
// cfgstrs, logfile, users, secblk, sdatblk, skpchnk, hook, zxbrlog and keybd in use, the names of the
// retired files menugfx, lstblk, puffer and ldrmain kept in free slots.
void InitZxpfsHeader(std::uint8_t* header);
// The sum of the allocated sizes of all 32 slots: where the next new file goes.
std::uint32_t ZxpfsAllocatedSectors(const std::uint8_t* header);
// Default sizes of the first two sectors plus the files of InitZxpfsHeader.
inline constexpr std::uint32_t kZxpfsDefaultAreaSectors = 524;

// A mounted file system: the checked copy of its header, where it starts and how far it may reach.
struct ZxpfsVolume
{
    std::uint64_t firstSector;
    std::uint32_t areaSectors;
    bool mounted;
    std::uint8_t header[kZxpfsHeaderSize];
};

// Copies and checks a header; on failure the volume stays unmounted.
ZxpfsStatus ZxpfsMount(ZxpfsVolume* volume, const std::uint8_t* header, std::uint64_t firstSector,
                       std::uint32_t areaSectors);

struct ZxpfsLocation
{
    ZxpfsStatus status;             // Ok, NoDirectory or NotFound
    std::uint64_t sector;           // absolute first sector; meaningful only with Ok
    std::uint16_t sectorsAllocated; // 0 when the fixed-sector layout answered (size not recorded there)
    std::uint16_t sectorsUsed;
    int slot; // 1..31, or 0 when the fixed-sector layout answered
};

// Where a file lives. Through the directory (the disk is not on the fixed-sector layout, or
// useDirectory is set): the first entry in use among slots 1 to 31 whose name matches, else
// NotFound; NoDirectory when volume is null or not mounted. On the fixed-sector layout otherwise:
// fixedSector, or NotFound when fixedSector is -1; the directory is not read.
ZxpfsLocation ZxpfsFindFile(const ZxpfsVolume* volume, const char* name, std::int64_t fixedSector,
                            bool fixedSectorLayout, bool useDirectory);

// Raw sector access of the disk that holds the file system.
class ZxpfsSectorDevice
{
public:
    virtual bool readSectors(std::uint64_t sector, std::uint32_t count, void* buffer) = 0;
    virtual bool writeSectors(std::uint64_t sector, std::uint32_t count, const void* buffer) = 0;

protected:
    ~ZxpfsSectorDevice() = default;
};

// Reads the two header sectors at firstSector and mounts them.
ZxpfsStatus ZxpfsLoad(ZxpfsSectorDevice* device, ZxpfsVolume* volume, std::uint64_t firstSector,
                      std::uint32_t areaSectors);
// Writes the volume's header back to its two sectors.
ZxpfsStatus ZxpfsStore(ZxpfsSectorDevice* device, const ZxpfsVolume* volume);
// Sectors index .. index + count - 1 of a file, all below its allocated count.
ZxpfsStatus ZxpfsReadFile(ZxpfsSectorDevice* device, const ZxpfsVolume* volume, const char* name, std::uint32_t index,
                          std::uint32_t count, void* buffer);
ZxpfsStatus ZxpfsWriteFile(ZxpfsSectorDevice* device, const ZxpfsVolume* volume, const char* name, std::uint32_t index,
                           std::uint32_t count, const void* buffer);

// Files never grow in place: a larger file is a new entry in a free slot, placed behind everything
// allocated so far, in use with no sectors used yet. Changes only the volume's copy of the header.
ZxpfsStatus ZxpfsPlaceEntry(ZxpfsVolume* volume, int slot, const char* name, std::uint16_t sectorsAllocated);
ZxpfsStatus ZxpfsSetSectorsUsed(ZxpfsVolume* volume, int slot, std::uint16_t sectorsUsed);

} // namespace zxp::disk
