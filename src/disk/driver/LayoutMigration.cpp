/*
 * Copies a disk's fixed-sector metadata into named files of a small file system inside a new
 * loader file, then switches the disk over to it. MigrateFixedLayout drives the move: the services
 * supply the loader file and optional newer contents, Steps does the sector I/O, and failed() logs
 * the step that stopped and passes its status on. The order matters: files first, then sector 0,
 * then the fixed status block, because only that last write makes discovery leave the fixed
 * sectors. The disk's fsHeader and fsStart are replaced just before the boot sector is installed
 * and are put back if a later step fails.
 */
#include "disk/driver/LayoutMigration.h"

#include <algorithm>
#include <cstring>

#include "disk/driver/Discovery.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/LoaderMbr.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/Zxpfs.h"
#include "platform/SecureBuffer.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint64_t kFixedOldMbr = 7;
constexpr std::uint64_t kFixedSystemData = 8;
constexpr std::uint64_t kFixedStatus = 10;
constexpr std::uint64_t kFixedSecurity = 11;
constexpr std::uint64_t kFixedUsers = 12;
constexpr std::uint32_t kFixedUserSectors = 15; // 12 .. 26, the keyboard file follows at 27

// Sector I/O of one migration: every write is read back and compared.
class Steps
{
public:
    explicit Steps(ZxpFdeDisk& disk) : m_disk(disk) {}

    NTSTATUS read(std::uint64_t sector, std::uint32_t count, std::uint8_t* data)
    {
        // Clears the buffer first, so a read that fails early does not leave bytes of an earlier
        // block in a buffer the caller reuses.
        std::memset(data, 0, std::size_t{count} * 512);
        return ReadSectors(m_disk, sector, count, data, 0, 0);
    }
    // data must hold count * 512 bytes. The read-back goes into a buffer of its own, and a
    // mismatch is reported as an I/O error even though both transfers succeeded.
    NTSTATUS write(std::uint64_t sector, std::uint32_t count, const std::uint8_t* data)
    {
        NTSTATUS status = WriteSectors(m_disk, sector, count, data, 0);
        if (!NT_SUCCESS(status))
            return status;
        std::vector<std::uint8_t> back(std::size_t{count} * 512);
        status = read(sector, count, back.data());
        if (NT_SUCCESS(status) && std::memcmp(back.data(), data, back.size()) != 0)
            status = STATUS_IO_DEVICE_ERROR;
        // The read-back copy can hold user or security blocks, so it is wiped whatever the result
        // was.
        secureWipe(back.data(), back.size());
        return status;
    }
    // Writes whole sectors into a file of the new file system; the data must fit its allocation.
    NTSTATUS writeFile(const disk::ZxpfsVolume& volume, const char* name, const std::uint8_t* data,
                       std::uint32_t sectors)
    {
        // Passes -1 as the fixed sector and false for the fixed layout, because the target is the
        // new file system while the disk itself still runs on the fixed one. A file of 10
        // allocated sectors accepts 10 sectors of data and refuses 11.
        const disk::ZxpfsLocation at = disk::ZxpfsFindFile(&volume, name, -1, false, true);
        if (at.status != disk::ZxpfsStatus::Ok || at.sectorsAllocated < sectors) {
            ZxpFdeLog("Layout migration: the new file system has no room for %s", name);
            return STATUS_UNSUCCESSFUL;
        }
        return write(at.sector, sectors, data);
    }

private:
    ZxpFdeDisk& m_disk;
};

// Hands the status back unchanged so that callers can return it directly. The message promises the
// fixed layout, so a caller that has already changed sector 0 or the disk's fields must undo that
// before calling.
NTSTATUS failed(const char* step, NTSTATUS status)
{
    ZxpFdeLog("Layout migration stopped at %s (%08X); the fixed-sector layout is kept", step,
              static_cast<unsigned>(status));
    return status;
}

} // namespace

// The fields are little-endian: the file system start fills bytes 14 to 21 and the 32-bit value
// after it bytes 22 to 25. Whatever is not set here stays zero.
std::vector<std::uint8_t> PlaceholderLoaderSector(std::uint64_t fsStart)
{
    std::vector<std::uint8_t> sector(512, 0);
    std::memset(sector.data(), 0x90, 4);
    std::memcpy(sector.data() + 4, "DMYL", 4);
    sector[10] = 1;
    zxp::storeLe64(sector.data() + 14, fsStart);
    zxp::storeLe32(sector.data() + 22, 0x10000);
    return sector;
}

// InstallLoader builds the same layout by hand, and HandleSetKeyboard reads it back: start at
// offset 8, sector count at offset 16. With first = 1000 and count = 8192 the block describes
// sectors 1000 to 9191.
std::vector<std::uint8_t> SkipChunkBlock(std::uint64_t first, std::uint32_t count)
{
    std::vector<std::uint8_t> block(512, 0);
    std::memcpy(block.data(), "ZXSK", 4);
    zxp::storeLe16(block.data() + 4, 512);
    block[6] = 1;
    block[7] = 0;
    zxp::storeLe64(block.data() + 8, first);
    zxp::storeLe32(block.data() + 16, count);
    // Must stay the last step, since a field changed afterwards would no longer match the
    // checksum.
    disk::ZxpBlockCrc32(block.data());
    return block;
}

NTSTATUS MigrateFixedLayout(ZxpFdeDisk& disk, const MigrationServices& services)
{
    // The block offsets and buffer sizes below are all built on 512-byte sectors.
    if (disk.sectorSize != 512)
        return STATUS_NOT_SUPPORTED;
    const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(disk);
    if (!volume)
        return kStatusNoVolume;
    std::uint64_t loaderStart = 0;
    // An empty function object must not be called, so it is tested first. The start is compared
    // with the disk size before the subtraction, which would otherwise wrap around. On a disk of
    // 10000 sectors a start of 1808 leaves exactly 8192 and passes, while 1809 leaves 8191 and
    // fails.
    if (!services.createLoaderFile ||
        !NT_SUCCESS(services.createLoaderFile(*volume, kLoaderFileSectors, loaderStart)) || loaderStart == 0 ||
        loaderStart > disk.totalSectors || disk.totalSectors - loaderStart < kLoaderFileSectors) {
        ZxpFdeLog("Layout migration: the loader file could not be created");
        return kStatusLoaderFileNotCreated;
    }
    const std::uint64_t fsStart = loaderStart + kLoaderFsOffset;

    // The directory must describe a file system that fits in the loader file before anything is written.
    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize, 0);
    // Only a directory of exactly the header size is copied; any other length falls back to the
    // default one, so the copy cannot run past its source.
    if (services.directory.size() == disk::kZxpfsHeaderSize)
        std::memcpy(header.data(), services.directory.data(), header.size());
    else
        disk::InitZxpfsHeader(header.data());
    disk::ZxpfsVolume fs{};
    if (disk::ZxpfsMount(&fs, header.data(), fsStart, kLoaderFileSectors - kLoaderFsOffset) != disk::ZxpfsStatus::Ok)
        return failed("the directory", STATUS_UNSUCCESSFUL);

    Steps steps(disk);
    const std::vector<std::uint8_t> skipChunk = SkipChunkBlock(loaderStart, kLoaderFileSectors);
    // The placeholder and the directory go into the newly created file, so nothing the fixed
    // layout uses has changed yet.
    NTSTATUS status = steps.write(loaderStart, 1, PlaceholderLoaderSector(fsStart).data());
    if (NT_SUCCESS(status))
        status = steps.write(fsStart, disk::kZxpfsHeaderSectors, header.data());
    if (!NT_SUCCESS(status))
        return failed("the loader file", status);

    // Pre-boot users.
    {
        // Works on a copy, because the blocks are padded and wiped below while the services are
        // const.
        std::vector<std::uint8_t> users = services.userBlocks;
        if (users.empty()) {
            users.resize(std::size_t{kFixedUserSectors} * 512);
            status = steps.read(kFixedUsers, kFixedUserSectors, users.data());
            if (!NT_SUCCESS(status))
                return failed("reading the users", status);
        }
        // Rounds up to whole sectors with zero padding: 700 bytes become 1024, and 1024 stay 1024.
        users.resize((users.size() + 511) / 512 * 512, 0);
        status = steps.writeFile(fs, "users", users.data(), static_cast<std::uint32_t>(users.size() / 512));
        secureWipe(users.data(), users.size());
        if (!NT_SUCCESS(status))
            return failed("users", status);
    }

    status = steps.writeFile(fs, "skpchnk", skipChunk.data(), 1);
    if (!NT_SUCCESS(status))
        return failed("skpchnk", status);

    std::uint8_t block[512];
    // The security block: its key is the handed-over one from now on.
    status = steps.read(kFixedSecurity, 1, block);
    if (!NT_SUCCESS(status))
        return failed("reading secblk", status);
    const std::uint8_t zero[8] = {};
    // An identity is filled in only where the first 8 bytes of the field are still zero, so an
    // existing one is kept. Its 16 bytes cover offsets 207 to 222 and end right before the flag
    // byte at 223.
    if (std::memcmp(block + 207, zero, sizeof(zero)) == 0 && services.bootDiskIdentity != nullptr)
        std::memcpy(block + 207, services.bootDiskIdentity, 16);
    block[223] |= kSecurityFlagHandedOverKey;
    // The bytes changed above invalidate the stored checksum, so a block with this signature gets
    // a new one.
    if (std::memcmp(block, "ZXXB", 4) == 0)
        disk::ZxpBlockCrc32(block);
    status = steps.writeFile(fs, "secblk", block, 1);
    secureWipe(block, sizeof(block));
    if (!NT_SUCCESS(status))
        return failed("secblk", status);

    // The copy is taken while sector 10 is still intact, so the later overwrite of its first bytes
    // does not reach statblk.
    status = steps.read(kFixedStatus, 1, block);
    if (NT_SUCCESS(status))
        status = steps.writeFile(fs, "statblk", block, 1);
    if (!NT_SUCCESS(status))
        return failed("statblk", status);

    // When the services supply the block, status still holds the success of the statblk step, so
    // the write below goes ahead.
    if (services.systemDataBlock.size() == 512)
        std::memcpy(block, services.systemDataBlock.data(), 512);
    else
        status = steps.read(kFixedSystemData, 1, block);
    if (NT_SUCCESS(status))
        status = steps.writeFile(fs, "sdatblk", block, 1);
    if (!NT_SUCCESS(status))
        return failed("sdatblk", status);

    // The original MBR. While the loader occupies sector 0 the original is the one it saved at its
    // fixed place; copying sector 0 would keep the loader as the "original" and lose the real one.
    status = steps.read(0, 1, block);
    if (NT_SUCCESS(status) && CarriesLoaderId(block)) {
        status = steps.read(kFixedOldMbr, 1, block);
        if (NT_SUCCESS(status) && (CarriesLoaderId(block) || block[510] != 0x55 || block[511] != 0xAA))
            status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status))
        status = steps.writeFile(fs, "oldmbr", block, 1);
    if (!NT_SUCCESS(status))
        return failed("oldmbr", status);

    // Held before sector 0 starts to refer to the file by absolute sector numbers, which would go
    // wrong if the file moved afterwards.
    if (services.keepLoaderFileOpen) {
        status = services.keepLoaderFileOpen(*volume);
        if (!NT_SUCCESS(status))
            return failed("opening the loader file", status);
    }

    // From here on the disk's files are those of the new file system.
    std::uint8_t previousSector0[512];
    // Kept for the undo path, which needs the exact sector if invalidating the status block fails.
    status = steps.read(0, 1, previousSector0);
    if (!NT_SUCCESS(status))
        return failed("reading sector 0", status);
    std::vector<std::uint8_t> previousHeader = disk.fsHeader;
    const std::uint64_t previousStart = disk.fsStart;
    // The two fields belong together: a directory is mounted at its start sector, so one without
    // the other would point at wrong sectors.
    disk.fsHeader = header;
    disk.fsStart = fsStart;
    status = InstallLoaderMbr(disk, loaderStart, kMigratedLoaderValue, -1);
    if (NT_SUCCESS(status)) {
        // InstallLoaderMbr does not write through Steps, so sector 0 is read again here and must
        // carry the loader id.
        status = steps.read(0, 1, block);
        if (NT_SUCCESS(status) && !CarriesLoaderId(block))
            status = STATUS_IO_DEVICE_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        disk.fsHeader = std::move(previousHeader);
        disk.fsStart = previousStart;
        return failed("the loader boot sector", status);
    }

    // Everything is in place: the fixed status block may now stop being recognised. While it is
    // still read as one, discovery keeps taking the fixed sectors, so the migration has not happened.
    status = steps.read(kFixedStatus, 1, block);
    if (NT_SUCCESS(status)) {
        // Only the first four bytes change; the rest of the sector is written back as it was read.
        std::memcpy(block, "xxxx", 4);
        status = steps.write(kFixedStatus, 1, block);
    }
    if (!NT_SUCCESS(status)) {
        // The fixed layout stays in force, so sector 0 goes back to the loader reference it had.
        steps.write(0, 1, previousSector0);
        disk.fsHeader = std::move(previousHeader);
        disk.fsStart = previousStart;
        return failed("invalidating sector 10", status);
    }
    // Set only after the last disk write, so a failed migration leaves the skip range in memory as
    // it was.
    std::memcpy(disk.skipChunk.data(), skipChunk.data(), 512);
    ZxpFdeLog("Layout migration of disk %u done: loader file at %llu", static_cast<unsigned>(disk.diskNumber),
              static_cast<unsigned long long>(loaderStart));
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
