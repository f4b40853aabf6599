/*
 * Keeps the directory of a small file area on disk: a header of fixed-size slots, each naming a
 * contiguous run of sectors counted from the start of the area. ZxpfsLoad or ZxpfsMount copies a
 * header into a volume and marks it mounted only after validation, and the lookups, transfers and
 * edits that go through the directory require that mark. File transfers resolve a name to a slot
 * and check the range before the device is touched. Edits change only the copy in memory until
 * ZxpfsStore writes it back.
 */
#include "formats/disk/Zxpfs.h"

#include "formats/disk/Bytes.h"

namespace zxp::disk {

namespace {

constexpr char kMagic[5] = {'Z', 'X', 'P', 'F', 'S'};

// One row of the initial directory. Positions and sizes are in sectors, with start relative to the
// area, so "users" covers sectors 73 to 326 and "cfgstrs" follows at 327.
struct DefaultFile
{
    int slot;
    const char* name;
    bool inUse;
    std::uint16_t start;
    std::uint16_t allocated;
    std::uint16_t used;
};

// The files a fresh loader starts with. Retired names keep their slots so that old and new pre-boot
// code agree on where each file is listed.
constexpr DefaultFile kDefaultFiles[] = {
    {1, "oldt0", true, 4, 64, 64},   {2, "oldmbr", true, 3, 1, 1},     {3, "statblk", true, 68, 1, 1},
    {4, "menugfx", false, 0, 0, 0},  {5, "cfgstrs", true, 327, 4, 4},  {6, "logfile", true, 71, 2, 2},
    {7, "lstblk", false, 0, 0, 0},   {8, "users", true, 73, 254, 254}, {9, "puffer", false, 0, 0, 0},
    {10, "secblk", true, 69, 1, 1},  {11, "sdatblk", true, 70, 1, 1},  {12, "ldrmain", false, 0, 0, 0},
    {13, "skpchnk", true, 2, 1, 1},  {21, "hook", true, 331, 65, 65},  {26, "zxbrlog", true, 396, 64, 64},
    {27, "keybd", true, 460, 64, 0},
};

std::uint8_t* slotAt(std::uint8_t* header, int slot)
{
    return header + kZxpfsSlotSize * static_cast<std::size_t>(slot);
}

const std::uint8_t* slotAt(const std::uint8_t* header, int slot)
{
    return header + kZxpfsSlotSize * static_cast<std::size_t>(slot);
}

// The name is not looked at, so a retired default such as "menugfx" counts as free although its
// slot still carries a name. An entry that is neither free nor valid in use makes ZxpfsValidate
// reject the whole directory.
bool isFree(const ZxpfsEntry& e)
{
    return e.inUse == 0 && e.state == 0;
}

bool isValidInUse(const ZxpfsEntry& e)
{
    return e.inUse == 1 && e.state == 0;
}

// Slot 0 is the header's own record, holding the magic and the header's size, and must not be
// handed out or edited as a file.
bool validSlot(int slot)
{
    return slot >= 1 && slot < kZxpfsSlots;
}

// The first entry in use with this name, or 0.
int findSlot(const std::uint8_t* header, std::uint64_t key)
{
    for (int slot = 1; slot < kZxpfsSlots; ++slot) {
        const ZxpfsEntry e = ZxpfsReadEntry(header, slot);
        if (e.nameKey == key && isValidInUse(e))
            return slot;
    }
    return 0;
}

ZxpfsStatus locateRun(const ZxpfsVolume* volume, const char* name, std::uint32_t index, std::uint32_t count,
                      std::uint64_t* sector)
{
    if (volume == nullptr || !volume->mounted)
        return ZxpfsStatus::NoDirectory;
    if (name == nullptr)
        return ZxpfsStatus::BadArgument;
    const int slot = findSlot(volume->header, ZxpfsPackName(name));
    if (slot == 0)
        return ZxpfsStatus::NotFound;
    const ZxpfsEntry e = ZxpfsReadEntry(volume->header, slot);
    // The sum is made in 64 bits, so a large index plus count cannot wrap round and pass. The
    // limit is the allocated size, not the used size, which lets a caller write sectors that are
    // not yet counted as used.
    if (std::uint64_t(index) + count > e.sectorsAllocated)
        return ZxpfsStatus::OutOfRange;
    *sector = volume->firstSector + e.start + index;
    return ZxpfsStatus::Ok;
}

// Reads into readBuffer or writes from writeBuffer, whichever is given, after every check has passed.
ZxpfsStatus transferRun(ZxpfsSectorDevice* device, const ZxpfsVolume* volume, const char* name, std::uint32_t index,
                        std::uint32_t count, void* readBuffer, const void* writeBuffer)
{
    if (device == nullptr || (readBuffer == nullptr && writeBuffer == nullptr && count != 0))
        return ZxpfsStatus::BadArgument;
    std::uint64_t sector = 0;
    const ZxpfsStatus status = locateRun(volume, name, index, count, &sector);
    // A count of 0 still reports a bad name or range, but it has to return here: both buffers may
    // be null in that case, and the choice below would take it for a write.
    if (status != ZxpfsStatus::Ok || count == 0)
        return status;
    const bool done = readBuffer != nullptr ? device->readSectors(sector, count, readBuffer)
                                            : device->writeSectors(sector, count, writeBuffer);
    return done ? ZxpfsStatus::Ok : ZxpfsStatus::IoError;
}

} // namespace

std::uint64_t ZxpfsPackName(const char* name)
{
    std::uint8_t bytes[kZxpfsNameLength] = {};
    // Unused bytes stay zero, so equal names always give equal keys: "users" becomes 0x7372657375.
    // Characters past kZxpfsNameLength are ignored, so longer names that agree up to there share a
    // key. A null name gives 0.
    for (std::size_t i = 0; name != nullptr && i < kZxpfsNameLength && name[i] != '\0'; ++i)
        bytes[i] = static_cast<std::uint8_t>(name[i]);
    return loadLe64(bytes);
}

ZxpfsEntry ZxpfsReadEntry(const std::uint8_t* header, int slot)
{
    const std::uint8_t* s = slotAt(header, slot);
    ZxpfsEntry e{};
    e.nameKey = loadLe64(s);
    e.inUse = s[8];
    e.state = s[9];
    e.sectorsUsed = loadLe16(s + 11);
    e.sectorsAllocated = loadLe16(s + 13);
    e.start = loadLe16(s + 15);
    return e;
}

void ZxpfsWriteEntry(std::uint8_t* header, int slot, const ZxpfsEntry& entry)
{
    std::uint8_t* s = slotAt(header, slot);
    // The slot is cleared first, so whatever it held in bytes that ZxpfsEntry has no field for is
    // lost. Use this to create an entry; to change one field of an existing entry, write that
    // field alone as ZxpfsSetSectorsUsed does.
    zeroBytes(s, kZxpfsSlotSize);
    storeLe64(s, entry.nameKey);
    s[8] = entry.inUse;
    s[9] = entry.state;
    storeLe16(s + 11, entry.sectorsUsed);
    storeLe16(s + 13, entry.sectorsAllocated);
    storeLe16(s + 15, entry.start);
}

ZxpfsStatus ZxpfsValidate(const std::uint8_t* header, std::uint32_t areaSectors)
{
    if (header == nullptr)
        return ZxpfsStatus::NoDirectory;
    for (std::size_t i = 0; i < sizeof kMagic; ++i)
        if (header[i] != static_cast<std::uint8_t>(kMagic[i]))
            return ZxpfsStatus::BadMagic;
    if (areaSectors < kZxpfsHeaderSectors)
        return ZxpfsStatus::OutsideArea;
    for (int slot = 1; slot < kZxpfsSlots; ++slot) {
        const ZxpfsEntry e = ZxpfsReadEntry(header, slot);
        if (isFree(e))
            continue;
        if (!isValidInUse(e))
            return ZxpfsStatus::InvalidEntry;
        // A file may end exactly at the end of the area. The last default file starts at 460 with
        // 64 sectors, so the default directory needs an area of at least 524 sectors.
        if (e.start < kZxpfsHeaderSectors || std::uint32_t(e.start) + e.sectorsAllocated > areaSectors ||
            e.sectorsUsed > e.sectorsAllocated)
            return ZxpfsStatus::OutsideArea;
    }
    return ZxpfsStatus::Ok;
}

void InitZxpfsHeader(std::uint8_t* header)
{
    zeroBytes(header, kZxpfsHeaderSize);
    copyBytes(header, kMagic, sizeof kMagic);
    header[7] = 1;
    // The header describes itself in slot 0 with the same offsets as a file entry: used,
    // allocated, start. ZxpfsAllocatedSectors relies on this when it counts from slot 0.
    storeLe16(header + 11, kZxpfsHeaderSectors);
    storeLe16(header + 13, kZxpfsHeaderSectors);
    storeLe16(header + 15, 0);
    for (int i = 17; i < 21; ++i)
        header[i] = 0xFF;
    for (const DefaultFile& f : kDefaultFiles) {
        ZxpfsEntry e{};
        e.nameKey = ZxpfsPackName(f.name);
        e.inUse = f.inUse ? 1 : 0;
        e.start = f.start;
        e.sectorsAllocated = f.allocated;
        e.sectorsUsed = f.used;
        ZxpfsWriteEntry(header, f.slot, e);
    }
}

std::uint32_t ZxpfsAllocatedSectors(const std::uint8_t* header)
{
    std::uint32_t sum = 0;
    // Slot 0 is included because the header's own sectors lie in front of the files; without it
    // the sum would fall short of the next free sector.
    for (int slot = 0; slot < kZxpfsSlots; ++slot)
        sum += ZxpfsReadEntry(header, slot).sectorsAllocated;
    return sum;
}

ZxpfsStatus ZxpfsMount(ZxpfsVolume* volume, const std::uint8_t* header, std::uint64_t firstSector,
                       std::uint32_t areaSectors)
{
    if (volume == nullptr || header == nullptr)
        return ZxpfsStatus::BadArgument;
    // The mark is dropped before the header is overwritten, so a volume that was mounted before
    // does not stay usable with a rejected directory. Validation runs on the volume's own copy,
    // and on failure that copy is cleared.
    volume->mounted = false;
    copyBytes(volume->header, header, kZxpfsHeaderSize);
    const ZxpfsStatus status = ZxpfsValidate(volume->header, areaSectors);
    if (status != ZxpfsStatus::Ok) {
        zeroBytes(volume->header, kZxpfsHeaderSize);
        return status;
    }
    volume->firstSector = firstSector;
    volume->areaSectors = areaSectors;
    volume->mounted = true;
    return ZxpfsStatus::Ok;
}

ZxpfsLocation ZxpfsFindFile(const ZxpfsVolume* volume, const char* name, std::int64_t fixedSector,
                            bool fixedSectorLayout, bool useDirectory)
{
    ZxpfsLocation where{ZxpfsStatus::NotFound, 0, 0, 0, 0};
    // In this mode the directory is not consulted, so volume and name may be null. The result then
    // carries only a sector; its sizes and slot stay 0. A negative fixedSector means the file has
    // no place and gives NotFound.
    if (fixedSectorLayout && !useDirectory) {
        if (fixedSector != -1 && fixedSector >= 0) {
            where.status = ZxpfsStatus::Ok;
            where.sector = static_cast<std::uint64_t>(fixedSector);
        }
        return where;
    }
    if (volume == nullptr || !volume->mounted) {
        where.status = ZxpfsStatus::NoDirectory;
        return where;
    }
    const int slot = name == nullptr ? 0 : findSlot(volume->header, ZxpfsPackName(name));
    if (slot == 0)
        return where;
    const ZxpfsEntry e = ZxpfsReadEntry(volume->header, slot);
    where.status = ZxpfsStatus::Ok;
    where.sector = volume->firstSector + e.start;
    where.sectorsAllocated = e.sectorsAllocated;
    where.sectorsUsed = e.sectorsUsed;
    where.slot = slot;
    return where;
}

ZxpfsStatus ZxpfsLoad(ZxpfsSectorDevice* device, ZxpfsVolume* volume, std::uint64_t firstSector,
                      std::uint32_t areaSectors)
{
    if (device == nullptr || volume == nullptr)
        return ZxpfsStatus::BadArgument;
    volume->mounted = false;
    // Reading into a local buffer keeps a failed read from leaving half a header in the volume,
    // which is then simply unmounted.
    std::uint8_t header[kZxpfsHeaderSize];
    if (!device->readSectors(firstSector, kZxpfsHeaderSectors, header))
        return ZxpfsStatus::IoError;
    return ZxpfsMount(volume, header, firstSector, areaSectors);
}

ZxpfsStatus ZxpfsStore(ZxpfsSectorDevice* device, const ZxpfsVolume* volume)
{
    if (device == nullptr)
        return ZxpfsStatus::BadArgument;
    if (volume == nullptr || !volume->mounted)
        return ZxpfsStatus::NoDirectory;
    // The header goes back to the sector it was mounted from, as it stands in memory; it is not
    // validated again here.
    return device->writeSectors(volume->firstSector, kZxpfsHeaderSectors, volume->header) ? ZxpfsStatus::Ok
                                                                                          : ZxpfsStatus::IoError;
}

ZxpfsStatus ZxpfsReadFile(ZxpfsSectorDevice* device, const ZxpfsVolume* volume, const char* name, std::uint32_t index,
                          std::uint32_t count, void* buffer)
{
    return transferRun(device, volume, name, index, count, buffer, nullptr);
}

ZxpfsStatus ZxpfsWriteFile(ZxpfsSectorDevice* device, const ZxpfsVolume* volume, const char* name, std::uint32_t index,
                           std::uint32_t count, const void* buffer)
{
    return transferRun(device, volume, name, index, count, nullptr, buffer);
}

ZxpfsStatus ZxpfsPlaceEntry(ZxpfsVolume* volume, int slot, const char* name, std::uint16_t sectorsAllocated)
{
    if (volume == nullptr || !volume->mounted)
        return ZxpfsStatus::NoDirectory;
    if (!validSlot(slot) || name == nullptr || name[0] == '\0')
        return ZxpfsStatus::BadArgument;
    if (!isFree(ZxpfsReadEntry(volume->header, slot)))
        return ZxpfsStatus::SlotInUse;
    // The sum of all allocations is where the next file goes in a directory written by this code; a
    // directory whose counts disagree with its starts must still not get a file on top of the header
    // or of another file.
    std::uint32_t start = ZxpfsAllocatedSectors(volume->header);
    if (start < kZxpfsHeaderSectors)
        start = kZxpfsHeaderSectors;
    // The start is pushed past the end of every file in use. In the default directory the last
    // file ends at 460 + 64 = 524, so a new file starts no lower than sector 524.
    for (int other = 1; other < kZxpfsSlots; ++other) {
        const ZxpfsEntry e = ZxpfsReadEntry(volume->header, other);
        if (isValidInUse(e) && std::uint32_t(e.start) + e.sectorsAllocated > start)
            start = std::uint32_t(e.start) + e.sectorsAllocated;
    }
    // The entry stores its start in 16 bits, so a higher value has to be refused before the cast
    // below. This bound also keeps the 32-bit sum from overflowing, as both parts are at most
    // 0xFFFF.
    if (start > 0xFFFF || start + sectorsAllocated > volume->areaSectors)
        return ZxpfsStatus::NoSpace;
    // The used count starts at 0 and is raised later through ZxpfsSetSectorsUsed.
    ZxpfsEntry e{};
    e.nameKey = ZxpfsPackName(name);
    e.inUse = 1;
    e.start = static_cast<std::uint16_t>(start);
    e.sectorsAllocated = sectorsAllocated;
    ZxpfsWriteEntry(volume->header, slot, e);
    return ZxpfsStatus::Ok;
}

ZxpfsStatus ZxpfsSetSectorsUsed(ZxpfsVolume* volume, int slot, std::uint16_t sectorsUsed)
{
    if (volume == nullptr || !volume->mounted)
        return ZxpfsStatus::NoDirectory;
    if (!validSlot(slot))
        return ZxpfsStatus::BadArgument;
    ZxpfsEntry e = ZxpfsReadEntry(volume->header, slot);
    if (!isValidInUse(e))
        return ZxpfsStatus::NotFound;
    // Keeps used within allocated, which ZxpfsValidate demands; a larger count would make the
    // stored directory fail its next mount.
    if (sectorsUsed > e.sectorsAllocated)
        return ZxpfsStatus::OutOfRange;
    e.sectorsUsed = sectorsUsed;
    // Rewrite only the count so that bytes the driver does not interpret stay as they were.
    storeLe16(slotAt(volume->header, slot) + 11, e.sectorsUsed);
    return ZxpfsStatus::Ok;
}

} // namespace zxp::disk
