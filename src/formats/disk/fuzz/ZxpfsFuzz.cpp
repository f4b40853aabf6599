// Feeds untrusted pre-boot file system headers to the reader. Input: the area size in sectors
// (32-bit little-endian), then the header bytes (cut or zero-padded to 1024). Whatever the header says,
// every sector the reader or writer touches must lie inside the area and behind the header.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/disk/Zxpfs.h"

namespace {

using namespace zxp::disk;

constexpr std::uint64_t kFirstSector = 4096;

class BoundedDisk final : public ZxpfsSectorDevice
{
public:
    explicit BoundedDisk(std::uint32_t area) : m_area(area) {}
    bool readSectors(std::uint64_t sector, std::uint32_t count, void* buffer) override
    {
        check(sector, count);
        std::memset(buffer, 0, std::size_t(count) * kZxpfsSectorSize);
        return true;
    }
    bool writeSectors(std::uint64_t sector, std::uint32_t count, const void*) override
    {
        check(sector, count);
        return true;
    }

private:
    void check(std::uint64_t sector, std::uint32_t count) const
    {
        const bool header = sector == kFirstSector && count == kZxpfsHeaderSectors;
        const bool inFiles =
            sector >= kFirstSector + kZxpfsHeaderSectors && count <= 1 && sector + count <= kFirstSector + m_area;
        if (!header && !inFiles)
            __builtin_trap();
    }
    std::uint32_t m_area;
};

const char* const kNames[] = {"oldt0",  "oldmbr", "statblk", "menugfx", "cfgstrs", "logfile", "lstblk",  "users",
                              "puffer", "secblk", "sdatblk", "ldrmain", "skpchnk", "hook",    "zxbrlog", "keybd"};

void readEveryFile(BoundedDisk& disk, const ZxpfsVolume& volume)
{
    std::uint8_t sector[kZxpfsSectorSize] = {};
    for (int slot = 1; slot < kZxpfsSlots; ++slot) {
        // The entry's own name, with or without a terminator.
        char name[kZxpfsNameLength + 1] = {};
        std::memcpy(name, volume.header + slot * kZxpfsSlotSize, kZxpfsNameLength);
        const ZxpfsLocation where = ZxpfsFindFile(&volume, name, -1, false, false);
        if (where.status != ZxpfsStatus::Ok)
            continue;
        if (where.sector < kFirstSector + kZxpfsHeaderSectors)
            __builtin_trap();
        for (std::uint32_t n = 0; n <= where.sectorsAllocated; ++n)
            (void)ZxpfsReadFile(&disk, &volume, name, n, 1, sector);
    }
    for (const char* name : kNames) {
        (void)ZxpfsWriteFile(&disk, &volume, name, 0, 1, sector);
        (void)ZxpfsWriteFile(&disk, &volume, name, 0xFFFF, 1, sector);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t area = 0;
    std::memcpy(&area, data, 4);
    area %= 0x20000; // keeps the walk short; the 16-bit start and size fields reach 0x1FFFE at most
    std::uint8_t header[kZxpfsHeaderSize] = {};
    std::memcpy(header, data + 4, size - 4 < sizeof header ? size - 4 : sizeof header);

    BoundedDisk disk(area);
    ZxpfsVolume volume{};
    if (ZxpfsMount(&volume, header, kFirstSector, area) != ZxpfsStatus::Ok) {
        if (volume.mounted || ZxpfsFindFile(&volume, "users", -1, false, false).status != ZxpfsStatus::NoDirectory)
            __builtin_trap();
        return 0;
    }
    readEveryFile(disk, volume);

    // Whatever the writer adds must leave a directory that still passes the checks.
    for (int slot = 1; slot < kZxpfsSlots; ++slot) {
        if (ZxpfsPlaceEntry(&volume, slot, "fuzz", static_cast<std::uint16_t>(slot * 3)) == ZxpfsStatus::Ok)
            break;
    }
    for (int slot = 1; slot < kZxpfsSlots; ++slot)
        (void)ZxpfsSetSectorsUsed(&volume, slot, static_cast<std::uint16_t>(slot));
    if (ZxpfsValidate(volume.header, area) != ZxpfsStatus::Ok)
        __builtin_trap();
    readEveryFile(disk, volume);
    (void)ZxpfsStore(&disk, &volume);
    return 0;
}
