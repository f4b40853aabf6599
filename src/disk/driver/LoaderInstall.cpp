/*
 * Installs, replaces and removes a disk's pre-boot loader and serves the control requests for it,
 * its texts and its keyboard map. InstallLoader fills the loader file first and touches sector 0
 * last; ReleaseLoader and RetireDiskLoader restore sector 0 before they delete the file, and
 * PrepareSafeStart chains removal and installation. The disk's fsHeader and fsStart tell locate()
 * where the pre-boot files lie, and the driver context mirrors them for the boot disk. Creating or
 * deleting the loader file needs a placement registered beforehand.
 */
#include "disk/driver/LoaderInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "devices/kernel/System.h"
#include "disk/driver/ControlDispatch.h"
#include "disk/driver/ConversionThreads.h"
#include "disk/driver/Discovery.h"
#include "disk/driver/Disk.h"
#include "disk/driver/Driver.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/DriverParameters.h"
#include "disk/driver/KernelUtil.h"
#include "disk/driver/LoaderMbr.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/PrebootUsers.h"
#include "formats/disk/BlockCrc.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/PrebootFiles.h"
#include "formats/disk/SystemDataBlock.h"
#include "formats/disk/Zxpfs.h"
#include "platform/file/OpenAsAccount.h"
#include "platform/time/Time.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::int64_t kFixedSkipChunk = 9;
constexpr std::int64_t kFixedKeyboard = 27;
// A slot number in the directory, not a sector; that it equals the fixed keyboard sector above
// does not make the two interchangeable.
constexpr int kKeyboardSlot = 27;
constexpr std::uint16_t kKeyboardSectors = 128;
constexpr std::uint32_t kLoaderPoolTag = 0x4C445A58; // "XZDL"

// A borrowed pointer, null until SetLoaderFilePlacement stores one. Functions that use it load it
// once into a local and test it for null.
std::atomic<LoaderFilePlacement*> g_placement{nullptr};

// The header takes 8 bytes: signature, 16-bit table size and two zero bytes. The texts follow
// without gaps: the first has 32 characters plus its zero, so the second starts at 41 and the
// third at 52. The copies are not bounded, so kDefaultLoaderStringsSize has to grow with the
// texts.
std::array<std::uint8_t, kDefaultLoaderStringsSize> makeDefaultStrings()
{
    std::array<std::uint8_t, kDefaultLoaderStringsSize> table{};
    std::memcpy(table.data(), "ZXSC", 4);
    zxp::storeLe16(table.data() + 4, static_cast<std::uint16_t>(kDefaultLoaderStringsSize));
    // The prompts of the pre-boot loader, each ending in a zero byte, behind the header.
    static const char* const kTexts[] = {
        "Zentrox+ pre-boot authentication",
        "User name:",
        "Password:",
        "Wrong user name or password.",
        "This account is locked.",
        "Starting the operating system...",
        "Press Esc for the keyboard layout.",
    };
    std::size_t at = 8;
    for (const char* text : kTexts) {
        const std::size_t length = std::strlen(text) + 1;
        std::memcpy(table.data() + at, text, length);
        at += length;
    }
    return table;
}

const std::array<std::uint8_t, kDefaultLoaderStringsSize> kDefaultStrings = makeDefaultStrings();

// The size is tested first because mounting needs a complete header. A header emptied by
// forgetFileSystem therefore counts as no file system.
bool mountDirectory(const ZxpFdeDisk& disk, disk::ZxpfsVolume& volume)
{
    return disk.fsHeader.size() == disk::kZxpfsHeaderSize &&
           disk::ZxpfsMount(&volume, disk.fsHeader.data(), disk.fsStart, kZxpfsAreaSectors) == disk::ZxpfsStatus::Ok;
}

// Where a pre-boot file lives; nothing when the disk has no such file, so no writer ever takes the
// absence for sector 0.
std::optional<disk::ZxpfsLocation> locate(const ZxpFdeDisk& disk, const char* name, std::int64_t fixedSector)
{
    disk::ZxpfsVolume volume{};
    const bool mounted = mountDirectory(disk, volume);
    // Without a mounted directory a null volume is passed, which leaves only the fixed sector as a
    // possible answer; callers that pass -1 offer none.
    const disk::ZxpfsLocation at =
        disk::ZxpfsFindFile(mounted ? &volume : nullptr, name, fixedSector, disk.fixedSectorLayout != 0, false);
    if (at.status != disk::ZxpfsStatus::Ok || at.sector == 0)
        return std::nullopt;
    return at;
}

// Writes, flushes and reads back: a sector the loader will follow must hold what was meant.
NTSTATUS writeVerified(ZxpFdeDisk& disk, std::uint64_t sector, std::uint32_t count, const std::uint8_t* data)
{
    NTSTATUS status = WriteSectors(disk, sector, count, data, 0);
    // The flush comes before the read-back, so a failed flush is reported even if the data would
    // compare equal.
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    if (!NT_SUCCESS(status))
        return status;
    std::vector<std::uint8_t> back(static_cast<std::size_t>(count) * kSector, 0);
    status = ReadSectors(disk, sector, count, back.data(), 0, 2);
    if (!NT_SUCCESS(status))
        return status;
    return std::memcmp(back.data(), data, back.size()) == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// A zero-terminated wide path inside the record, at most to the limit offset.
std::u16string recordPath(const RequestRecord& record, std::size_t offset, std::size_t end)
{
    std::u16string path;
    // Clamping to the record size keeps a short record from being read past its end. The loop
    // takes whole 16-bit units only: from offset 530 in a record of 533 bytes it reads one unit
    // and stops. A path without a terminator simply ends at the limit.
    end = std::min(end, record.size());
    for (std::size_t at = offset; at + 2 <= end; at += 2) {
        const char16_t c = static_cast<char16_t>(record.u16(at));
        if (c == 0)
            break;
        path.push_back(c);
    }
    return path;
}

// Each mapped request bit sets its option bit when present and clears it when absent, so the
// image's own setting does not survive for those five. Request bit 0x01 can only switch 0x80 on.
// Bit 0x08 is forced on and 0x10 off. Example: current 0x15 with request 0x20 loses 0x04 and 0x01,
// gains 0x02 and 0x08, loses 0x10 and ends as 0x0A.
std::uint32_t setLoaderOptions(std::uint32_t current, std::uint32_t request)
{
    struct Map
    {
        std::uint32_t requestBit;
        std::uint32_t optionBit;
    };
    static constexpr Map kMap[] = {{0x08, 0x20}, {0x02, 0x04}, {0x04, 0x01}, {0x20, 0x02}, {0x40, 0x400}};
    for (const Map& m : kMap)
        current = (request & m.requestBit) != 0 ? (current | m.optionBit) : (current & ~m.optionBit);
    if ((request & 0x01) != 0)
        current |= 0x80;
    current |= 0x08;
    current &= ~0x10u;
    return current;
}

std::uint32_t resultOf(NTSTATUS status)
{
    return NT_SUCCESS(status) ? kResultSuccess : kResultIoFailed;
}

// Puts the original MBR back when sector 0 is the loader boot sector; nothing to do otherwise.
NTSTATUS restoreBootSector(ZxpFdeDisk& disk)
{
    std::uint8_t present[kSector] = {};
    NTSTATUS status = ReadSectors(disk, 0, 1, present, 0, 2);
    if (!NT_SUCCESS(status))
        return status;
    // A sector 0 without the loader id counts as restored already, so cleanup code can call this
    // even when no boot sector was ever installed.
    if (!CarriesLoaderId(present))
        return STATUS_SUCCESS;
    // Only a saved sector that is a boot record, and not a loader sector, may replace sector 0.
    const auto saved = locate(disk, "oldmbr", 7);
    std::uint8_t original[kSector] = {};
    // A missing copy and an unreadable one give the same status, and sector 0 has not been touched
    // at that point.
    if (!saved || !NT_SUCCESS(ReadSectors(disk, saved->sector, 1, original, 0, 2)))
        return kStatusNoSavedMbr;
    if (original[510] != 0x55 || original[511] != 0xAA || CarriesLoaderId(original))
        return kStatusNoSavedMbr;
    status = RestoreOriginalMbr(disk);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(disk);
    if (!NT_SUCCESS(status))
        return status;
    // Success is decided by what sector 0 now holds, not by the status of the write.
    status = ReadSectors(disk, 0, 1, present, 0, 2);
    if (!NT_SUCCESS(status))
        return status;
    return CarriesLoaderId(present) ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// Lets go of the loader file and deletes it, retrying while the volume still holds it.
NTSTATUS removeLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, LoaderFilePlacement& placement, int attempts)
{
    // The pause follows only a release that succeeded. A failed release does not stop the deletion
    // from being tried.
    if (NT_SUCCESS(placement.ReleaseLoaderFile(disk, volume)))
        SleepMilliseconds(1000);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (int i = 0; i < attempts; ++i) {
        status = placement.DeleteVolumeFile(disk, volume, kLoaderFileName);
        // A file that is already gone is the wanted outcome, which lets callers repeat a removal.
        if (NT_SUCCESS(status) || status == STATUS_OBJECT_NAME_NOT_FOUND)
            return STATUS_SUCCESS;
        // Each failed attempt costs a second, the last one included, so ten attempts can hold the
        // caller for ten seconds besides the pause after the release. With no attempts at all the
        // result is STATUS_UNSUCCESSFUL.
        SleepMilliseconds(1000);
    }
    return status;
}

// The pre-boot file system lived in the loader file: once the file is gone its sectors are the
// volume's again, and nothing may be written there in its name.
void forgetFileSystem(CZXPFDE_Driver* context, ZxpFdeDisk& disk)
{
    const bool boot = disk.bootDisk.load() != 0;
    disk.fsHeader.clear();
    disk.fsStart = 0;
    // The context mirrors the boot disk's file system only, so it is left alone for other disks; a
    // null context is accepted.
    if (context != nullptr && boot) {
        context->loaderFsPresent = false;
        context->loaderFsStart = 0;
        context->loaderFsHeader.reset();
    }
}

// The control request lock for a conversion thread. A stop request holds it while it waits for the
// thread, so the thread only tries it, and gives up at once when it sees a stop, or after a while.
std::unique_lock<std::mutex> lockForConversionThread(const ZxpFdeDisk& disk)
{
    // Starts unlocked and may be returned that way, so callers must test owns_lock(). One attempt
    // is made even when a stop is already pending, and 100 rounds of 50 ms bound the wait at about
    // five seconds.
    std::unique_lock<std::mutex> lock(ControlRequestLock(), std::defer_lock);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (lock.try_lock())
            break;
        if (disk.stopCode.load() != 0 || disk.removing.load())
            break;
        SleepMilliseconds(50);
    }
    return lock;
}

// Sets boot for the caller as well as judging it. Without an installed loader, a complete
// directory in memory gives kResultBadState and a missing one kResultNoLoader.
std::uint32_t keyboardPreconditions(CZXPFDE_Driver& context, ZxpFdeDisk*& boot)
{
    boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultDiskNotFound;
    if (boot->loaderPresent == 0)
        return boot->fsHeader.size() == disk::kZxpfsHeaderSize ? kResultBadState : kResultNoLoader;
    return kResultSuccess;
}

} // namespace

void SetLoaderFilePlacement(LoaderFilePlacement* placement)
{
    g_placement.store(placement);
}

LoaderFilePlacement* GetLoaderFilePlacement()
{
    return g_placement.load();
}

const std::uint8_t* DefaultLoaderStrings()
{
    return kDefaultStrings.data();
}

// Returns success with empty content for an empty file, so callers have to test for that
// themselves. On failure content is empty; it never holds part of a file.
NTSTATUS ReadPeerFile(const ControlPeer& peer, std::u16string_view kernelPath, std::size_t limit,
                      std::vector<std::uint8_t>& content)
{
    content.clear();
    const auto hostPath = kernelPathToHost(kernelPath);
    if (!hostPath)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // Any other peer's path is opened with the peer's own rights: every folder on the way must let
    // the peer search it and every link on the way is followed as the peer, as the kernel decides.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // O_NOFOLLOW refuses a link in the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file test below then rejects.
    const int fd = peer.privileged ? ::open(hostPath->c_str(), kFlags)
                                   : platform::openAsAccount(peer.uid, peer.gid, *hostPath, kFlags);
    // Denial is kept apart from absence because WriteLoaderStrings falls back to another table for
    // a missing file but refuses the request for a forbidden one.
    if (fd < 0)
        return errno == ELOOP || errno == EACCES || errno == EPERM ? STATUS_ACCESS_DENIED
                                                                   : STATUS_OBJECT_NAME_NOT_FOUND;
    struct stat info
    {};
    NTSTATUS status = STATUS_SUCCESS;
    // Type and size come from the open descriptor rather than the path, so they describe the very
    // file that is read. A file of exactly limit bytes is still accepted.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        status = STATUS_INVALID_PARAMETER;
    else if (static_cast<std::uint64_t>(info.st_size) > limit)
        status = kStatusFileTooLarge;
    if (NT_SUCCESS(status)) {
        content.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        // Short reads continue where they stopped and interrupted ones are repeated. A read of
        // zero means the file shrank after fstat; the incomplete content is then dropped. Bytes
        // appended meanwhile are not read.
        while (done < content.size()) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (done != content.size()) {
            content.clear();
            status = STATUS_IO_DEVICE_ERROR;
        }
    }
    ::close(fd);
    return status;
}

// Takes the first source that yields data: the peer's file, then the given block, then the
// built-in texts. A null path means no file was asked for, and a null block that none was sent.
std::uint32_t WriteLoaderStrings(CZXPFDE_Driver&, ZxpFdeDisk& disk, const ControlPeer& peer,
                                 const std::u16string_view* path, const std::uint8_t* block, std::size_t length)
{
    std::vector<std::uint8_t> table;
    if (path != nullptr) {
        const NTSTATUS status = ReadPeerFile(peer, *path, kLoaderStringsLimit, table);
        // A table that would run into the files behind cfgstrs, or one the caller may not read, is
        // refused outright; a missing file falls back as a missing block does.
        if (status == kStatusFileTooLarge)
            return kResultOutOfRange;
        if (status == STATUS_ACCESS_DENIED)
            return kResultRefused;
    }
    // A block over the limit is passed over here and the default is used, which is why
    // HandleModifyLoader refuses such a length before calling.
    if (table.empty() && block != nullptr && length != 0 && length <= kLoaderStringsLimit)
        table.assign(block, block + length);
    if (table.empty())
        table.assign(kDefaultStrings.begin(), kDefaultStrings.end());
    // The writer works in whole sectors, so 513 bytes become 1024 with a zero tail.
    table.resize((table.size() + kSector - 1) / kSector * kSector, 0);

    const auto at = locate(disk, "cfgstrs", -1);
    // A disk without a cfgstrs file counts as success with nothing written, so InstallLoader does
    // not fail over it.
    if (!at)
        return kResultSuccess;
    const std::uint32_t sectors = static_cast<std::uint32_t>(table.size() / kSector);
    if (at->sectorsAllocated != 0 && sectors > at->sectorsAllocated)
        return kResultOutOfRange;
    return resultOf(writeVerified(disk, at->sector, sectors, table.data()));
}

// A null request.disk selects the boot disk. With writeBootSector false everything but sector 0 is
// done, and the caller must install the boot sector from the values in result, as PrepareSafeStart
// does. result is complete only when kResultSuccess is returned.
std::uint32_t InstallLoader(CZXPFDE_Driver& context, const ControlPeer& peer, const LoaderInstallRequest& request,
                            LoaderInstallResult& result)
{
    ZxpFdeDisk* disk = request.disk != nullptr ? request.disk : FindBootDisk(context);
    if (disk == nullptr)
        return kResultNoBootDisk;
    const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(*disk);
    if (!volume)
        return kResultVolumeNotFound;
    ZxpFdeLog("instrument volume has drive letter : %c\n", static_cast<char>('A' + volume->index));
    if (disk->loaderPresent != 0)
        return kResultLoaderPlaced;
    if (disk->sectorSize != kSector)
        return kResultSectorSize;

    // The image is read and checked before anything on the disk changes.
    std::vector<std::uint8_t> image;
    NTSTATUS status = ReadPeerFile(peer, request.imagePath, kLoaderImageLimit, image);
    if (status == STATUS_ACCESS_DENIED)
        return kResultRefused;
    // The minimum size guarantees that the 32-bit field at kOptions2 lies inside the image before
    // it is read.
    if (!NT_SUCCESS(status) || image.size() < loaderimage::kOptions2 + 4)
        return kResultOutOfRange;
    // Sector counts from here on refer to the padded image: 70000 bytes become 137 sectors, or
    // 70144 bytes.
    image.resize((image.size() + kSector - 1) / kSector * kSector, 0);
    const std::uint32_t imageSectors = static_cast<std::uint32_t>(image.size() / kSector);

    // The first track is captured before anything is written, and goes into the oldt0 file further
    // down.
    std::vector<std::uint8_t> track(static_cast<std::size_t>(kOldTrackSectors) * kSector, 0);
    if (!NT_SUCCESS(ReadSectors(*disk, 0, kOldTrackSectors, track.data(), 0, 2)))
        return kResultIoFailed;

    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    if (placement == nullptr)
        return kResultContiguousFileFailed;
    // The caller may ask for a larger file but not for one below the loader's minimum.
    const std::uint32_t minimum = std::max(request.minimumSectors, kLoaderMinimumSectors);
    std::uint64_t start = 0;
    std::uint32_t fileSectors = 0;
    status = placement->CreateContiguousFile(*disk, *volume, kLoaderFileName, minimum, start, fileSectors);
    // The run must lie behind the first track and inside the disk, or the loader would overwrite
    // what it is meant to keep.
    if (!NT_SUCCESS(status) || fileSectors < minimum || start < kOldTrackSectors ||
        start + fileSectors > disk->totalSectors)
        return kResultContiguousFileFailed;
    ZxpFdeLog("Daisy File located @ %lld\n", static_cast<long long>(start));
    // A failed installation takes its file away again, so that a later attempt can place it; sector
    // 0 is put back first, and while it may still lead to the file the file stays.
    struct RemoveOnFailure
    {
        ZxpFdeDisk& disk;
        ZxpFdeVolume& volume;
        LoaderFilePlacement& placement;
        // Stays false on every early return below, so the destructor undoes the placement; it
        // turns true only after the last step that can fail.
        bool installed = false;
        ~RemoveOnFailure()
        {
            if (!installed && NT_SUCCESS(restoreBootSector(disk)) &&
                !NT_SUCCESS(removeLoaderFile(disk, volume, placement, 1)))
                ZxpFdeLog("The loader file of a failed installation could not be deleted\n");
        }
    } removeOnFailure{*disk, *volume, *placement};

    // Major and minor are packed into one comparable number: version 2.5 gives 2 * 256 + 5 = 517.
    const std::uint16_t version =
        static_cast<std::uint16_t>(image[loaderimage::kVersionMajor] * 256 + image[loaderimage::kVersionMinor]);
    ZxpFdeLog("Loader Version : %d.%d\n", image[loaderimage::kVersionMajor], image[loaderimage::kVersionMinor]);
    // Images older than this version keep the options they came with, and request.options has no
    // effect on them.
    if (version >= loaderimage::kOptionsFromVersion) {
        const std::uint32_t options = setLoaderOptions(zxp::loadLe32(&image[loaderimage::kOptions1]), request.options);
        zxp::storeLe32(&image[loaderimage::kOptions1], options);
    }
    ZxpFdeLog("Using loader options 1 : %08X\n", zxp::loadLe32(&image[loaderimage::kOptions1]));
    ZxpFdeLog("Using loader options 2 : %08X\n", zxp::loadLe32(&image[loaderimage::kOptions2]));
    const std::uint64_t fsStart = start + kLoaderFsOffset;
    // These fields are patched in memory before the image is written, so the verified write covers
    // their final values.
    zxp::storeLe32(&image[loaderimage::kFsOffset], loaderimage::kFsOffsetBytes);
    // The flags are only added to, so bits already set in the image survive.
    zxp::storeLe32(&image[loaderimage::kFlags],
                   zxp::loadLe32(&image[loaderimage::kFlags]) | request.extraFlags | loaderimage::kFlagFsPresent);
    zxp::storeLe64(&image[loaderimage::kFsStart], fsStart);
    if (!NT_SUCCESS(writeVerified(*disk, start, imageSectors, image.data())))
        return kResultIoFailed;

    std::vector<std::uint8_t> header(disk::kZxpfsHeaderSize, 0);
    disk::InitZxpfsHeader(header.data());
    if (!NT_SUCCESS(writeVerified(*disk, fsStart, disk::kZxpfsHeaderSectors, header.data())))
        return kResultIoFailed;
    // From here on locate() can find the files of the new file system, which the skpchnk, sdatblk,
    // cfgstrs and oldt0 writes below depend on. The directory is on the disk before these fields
    // refer to it.
    disk->fsHeader = header;
    disk->fsStart = fsStart;
    if (disk->bootDisk.load() != 0) {
        // The copy is allocated and tested before the context changes, so running out of memory
        // leaves the context's previous header in place.
        PoolBuffer copy(disk::kZxpfsHeaderSize, kLoaderPoolTag);
        if (!copy)
            return kResultNoMemory;
        std::memcpy(copy.data(), header.data(), header.size());
        context.loaderFsHeader = std::move(copy);
        context.loaderFsPresent = true;
        context.loaderFsStart = fsStart;
    }

    // The same block as SkipChunkBlock makes, but with the size the placement really delivered,
    // which may exceed the minimum. A start of 2048 with 8192 sectors describes 2048 to 10239.
    std::uint8_t skip[kSector] = {};
    std::memcpy(skip, "ZXSK", 4);
    zxp::storeLe16(skip + 4, kSector);
    skip[6] = 1;
    skip[7] = 0;
    zxp::storeLe64(skip + 8, start);
    zxp::storeLe32(skip + 16, fileSectors);
    disk::ZxpBlockCrc32(skip);
    const auto skipAt = locate(*disk, "skpchnk", kFixedSkipChunk);
    if (!skipAt || !NT_SUCCESS(writeVerified(*disk, skipAt->sector, 1, skip)))
        return kResultIoFailed;

    // Without a loaded system data block this step is left out and the installation goes on.
    if (context.systemDataLoaded && context.systemDataBlock.size() >= kSector) {
        const auto at = locate(*disk, "sdatblk", -1);
        if (!at || !NT_SUCCESS(writeVerified(*disk, at->sector, 1, context.systemDataBlock.data())))
            return kResultIoFailed;
        // The block in memory learns when its loader came; the copy just written carries it from the
        // block's next write on.
        win::FILETIME now;
        win::GetSystemTimeAsFileTime(&now);
        zxp::storeLe64(context.systemDataBlock.data() + disk::sdb::kLoaderInstallTime, now.ticks);
    }

    // With neither a path nor a block this writes the built-in texts.
    const std::uint32_t strings = WriteLoaderStrings(context, *disk, peer, nullptr, nullptr, 0);
    if (strings != kResultSuccess)
        return strings;

    const auto oldTrack = locate(*disk, "oldt0", -1);
    // The allocation is tested because the write takes its length from the captured track, not
    // from the file.
    if (!oldTrack || oldTrack->sectorsAllocated < kOldTrackSectors ||
        !NT_SUCCESS(writeVerified(*disk, oldTrack->sector, kOldTrackSectors, track.data())))
        return kResultIoFailed;

    // Not being able to hold the file is only logged; the installation still counts as successful.
    if (!NT_SUCCESS(placement->ProtectLoaderFile(*disk, *volume)))
        ZxpFdeLog("The loader file could not be held open\n");

    const auto oldMbr = locate(*disk, "oldmbr", -1);
    // Becomes -1 when the file system has no oldmbr file; the value is also handed to
    // InstallLoaderMbr.
    result.oldMbrSector = oldMbr ? static_cast<std::int64_t>(oldMbr->sector) : -1;
    if (request.writeBootSector) {
        // Last of all: everything the new boot sector leads to is on the disk and read back.
        status = InstallLoaderMbr(*disk, start, static_cast<std::uint16_t>(imageSectors), result.oldMbrSector);
        if (NT_SUCCESS(status))
            status = FlushLowerDevice(*disk);
        if (!NT_SUCCESS(status))
            return kResultIoFailed;
    }

    // The in-memory state follows only now. Had loaderPresent been set earlier, a retry after a
    // failure would be turned away with kResultLoaderPlaced.
    removeOnFailure.installed = true;
    disk->loaderPresent = 1;
    disk->loaderVersion = version;
    std::memcpy(disk->skipChunk.data(), skip, kSector);
    result.loaderStart = start;
    result.imageBytes = imageSectors * kSector;
    return kResultSuccess;
}

// Works on the boot disk only and refuses while protected partitions exist, before anything is
// changed. It takes no lock of its own; a conversion thread comes in through
// ReleaseLoaderAfterDecryption.
std::uint32_t ReleaseLoader(CZXPFDE_Driver& context)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoLoader;
    if (CountProtectedPartitions(context) != 0)
        return kResultPartitionsConverted;
    if (boot->loaderPresent != 0) {
        // The original MBR is back before the loader file goes; a disk whose sector 0 still leads
        // to the loader keeps it.
        if (!NT_SUCCESS(restoreBootSector(*boot)))
            return kResultIoFailed;
        const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(*boot);
        LoaderFilePlacement* placement = GetLoaderFilePlacement();
        if (volume && placement != nullptr && placement->ServesVolume(*volume)) {
            // A failed deletion is logged but does not fail the release, because sector 0 no
            // longer leads to the file. The file system fields are then kept, since the sectors
            // still belong to the file.
            if (NT_SUCCESS(removeLoaderFile(*boot, *volume, *placement, 10)))
                forgetFileSystem(&context, *boot);
            else
                ZxpFdeLog("The loader file could not be deleted\n");
        }
        boot->loaderVersion = 0;
    }
    // Reached without an installed loader too, so the user list is emptied in either case.
    boot->loaderPresent = 0;
    context.userList.ClearUserList();
    return kResultSuccess;
}

// Handles any disk, not just the boot disk, and is made for a conversion thread: sector 0 is
// restored without the control request lock, and only the file's removal waits for it.
NTSTATUS RetireDiskLoader(ZxpFdeDisk& disk)
{
    const unsigned number = static_cast<unsigned>(disk.diskNumber);
    // Sector 0 first: while it may still lead to the loader, the loader's file stays.
    NTSTATUS status = restoreBootSector(disk);
    if (!NT_SUCCESS(status)) {
        ZxpFdeLog("Disk %u: the original MBR is not back in sector 0 (%08X); the loader file stays\n", number,
                  static_cast<unsigned>(status));
        return status;
    }
    // Cleared as soon as sector 0 is back, so it stays cleared even if the file cannot be deleted
    // afterwards.
    disk.loaderPresent = 0;
    const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(disk);
    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    if (!volume || placement == nullptr || !placement->ServesVolume(*volume)) {
        ZxpFdeLog("Disk %u: no loader volume here; no loader file to delete\n", number);
        return STATUS_SUCCESS;
    }
    const std::unique_lock<std::mutex> lock = lockForConversionThread(disk);
    if (!lock.owns_lock()) {
        ZxpFdeLog("Disk %u: the loader file stays; a stop request came first\n", number);
        return STATUS_DEVICE_NOT_READY;
    }
    // One attempt only, since the control request lock is held and every failed attempt adds a
    // second of waiting.
    status = removeLoaderFile(disk, *volume, *placement, 1);
    if (!NT_SUCCESS(status)) {
        ZxpFdeLog("Disk %u: the loader file could not be deleted (%08X)\n", number, static_cast<unsigned>(status));
        return status;
    }
    forgetFileSystem(ZxpFdeContext(), disk);
    ZxpFdeLog("Disk %u: loader file deleted\n", number);
    return STATUS_SUCCESS;
}

std::uint32_t ReleaseLoaderAfterDecryption(CZXPFDE_Driver& context, ZxpFdeDisk& disk)
{
    // Held until this function returns, so the whole release runs under it. Without the lock
    // nothing is changed and the caller gets kResultConversionRunning.
    const std::unique_lock<std::mutex> lock = lockForConversionThread(disk);
    if (!lock.owns_lock()) {
        ZxpFdeLog("Boot loader release not asked: a stop request came first\n");
        return kResultConversionRunning;
    }
    const std::uint32_t result = ReleaseLoader(context);
    ZxpFdeLog("Boot loader release after decryption : %08X\n", static_cast<unsigned>(result));
    return result;
}

// Replaces the boot disk's loader in three moves: restore sector 0 and delete the old file,
// install the new one without its boot sector, then write the boot sector once passive mode is on.
// A failure in the first two moves returns with passive mode unchanged.
std::uint32_t PrepareSafeStart(CZXPFDE_Driver& context, const ControlPeer& peer, std::u16string_view imagePath)
{
    if (CountProtectedPartitions(context) != 0)
        return kResultPartitionsConverted;
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultNoBootDisk;
    const std::shared_ptr<ZxpFdeVolume> volume = FirstVolume(*boot);
    LoaderFilePlacement* placement = GetLoaderFilePlacement();
    if (!volume)
        return kResultVolumeNotFound;
    if (placement == nullptr)
        return kResultContiguousFileFailed;

    // Nothing is encrypted, so the original MBR boots the machine while the old loader file goes
    // and the new one is written; sector 0 never leads to a file that is no longer there.
    if (!NT_SUCCESS(restoreBootSector(*boot)))
        return kResultIoFailed;
    if (!NT_SUCCESS(removeLoaderFile(*boot, *volume, *placement, 1)))
        return kResultContiguousFileFailed;
    // InstallLoader refuses a disk whose loaderPresent is set, so it has to be cleared first.
    boot->loaderPresent = 0;
    boot->loaderVersion = 0;

    LoaderInstallRequest request;
    request.disk = boot;
    request.options = 0x20;
    request.minimumSectors = kSafeStartMinimumSectors;
    request.imagePath = imagePath;
    // Sector 0 is left to the code below, which writes it only after switching to passive mode.
    request.writeBootSector = false;
    request.extraFlags = 0x14;
    LoaderInstallResult installed;
    const std::uint32_t result = InstallLoader(context, peer, request, installed);
    if (result != kResultSuccess)
        return result;

    // The former value is remembered so that a failed boot sector write can restore it rather than
    // simply switch the mode off.
    const bool wasPassive = context.passiveMode.exchange(true);
    NTSTATUS status =
        InstallLoaderMbr(*boot, installed.loaderStart, static_cast<std::uint16_t>(installed.imageBytes / kSector),
                         installed.oldMbrSector);
    if (NT_SUCCESS(status))
        status = FlushLowerDevice(*boot);
    DriverParameterStore* parameters = ZxpFdeState().parameters;
    if (!NT_SUCCESS(status)) {
        // The trial boot will not happen: the driver keeps serving instead of waiting for a restart.
        context.passiveMode.store(wasPassive);
        if (parameters != nullptr)
            WriteParameterDword(*parameters, u"SafeStart", 0);
        return kResultIoFailed;
    }
    // Without a parameter store the start is still prepared, but neither the SafeStart value nor
    // the loader's position is recorded.
    if (parameters != nullptr) {
        WriteParameterDword(*parameters, u"SafeStart", 1);
        WriteDaisyFile(*parameters, installed.loaderStart);
    }
    context.safeStartPreparedHere.store(true);
    return kResultSuccess;
}

// The path may run up to offset 1044, where the answer goes: on success the loader's first sector
// overwrites bytes 1044 to 1051. The path and the options at 1053 are read before that, and on
// failure the record is left unchanged.
std::uint32_t HandleInstallLoader(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    const std::u16string path = recordPath(record, kRecordParameters, 1044);
    LoaderInstallRequest request;
    request.options = record.u32(1053);
    request.minimumSectors = kLoaderMinimumSectors;
    request.imagePath = path;
    request.writeBootSector = true;
    request.extraFlags = 0x10;
    LoaderInstallResult result;
    const std::uint32_t code = InstallLoader(context, peer, request, result);
    if (code == kResultSuccess)
        record.setU64(1044, result.loaderStart);
    return code;
}

std::uint32_t HandleReleaseLoader(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord&)
{
    return ReleaseLoader(context);
}

std::uint32_t HandlePrepareSafeStart(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    const std::u16string path = recordPath(record, 524, record.size());
    return PrepareSafeStart(context, peer, path);
}

// The value at 520 must be 1. Bit 0 at 524 tells what starts at 530: a path when set, otherwise
// the table itself, whose length is the 16-bit value at 528.
std::uint32_t HandleModifyLoader(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    ZxpFdeDisk* boot = FindBootDisk(context);
    if (boot == nullptr)
        return kResultDiskNotFound;
    if (boot->loaderPresent == 0 && boot->fsHeader.size() != disk::kZxpfsHeaderSize)
        return kResultNoLoader;
    if (record.u32(520) != 1)
        return kResultNotSupported;
    if ((record.u32(524) & 1) != 0) {
        const std::u16string path = recordPath(record, 530, record.size());
        const std::u16string_view view = path;
        return WriteLoaderStrings(context, *boot, peer, &view, nullptr, 0);
    }
    const std::size_t length = record.u16(528);
    // A table the cfgstrs sectors cannot hold, or one the record does not carry whole, is refused:
    // putting the default in its place would report a language change that never happened.
    if (length > kLoaderStringsLimit)
        return kResultOutOfRange;
    const auto block = record.field(530, length);
    if (length != 0 && block.size() != length)
        return kResultOutOfRange;
    // A length of zero is a valid request and puts the built-in texts back.
    if (block.empty())
        return WriteLoaderStrings(context, *boot, peer, nullptr, nullptr, 0);
    return WriteLoaderStrings(context, *boot, peer, nullptr, block.data(), block.size());
}

// Stores a keyboard map in directory slot 27, allocating the slot on first use. All checks on the
// directory and the peer's file come before the first disk write.
std::uint32_t HandleSetKeyboard(CZXPFDE_Driver& context, const ControlPeer& peer, RequestRecord& record)
{
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t refused = keyboardPreconditions(context, boot); refused != kResultSuccess)
        return refused;
    disk::ZxpfsVolume volume{};
    std::uint32_t area = kZxpfsAreaSectors;
    if (std::memcmp(boot->skipChunk.data(), "ZXSK", 4) == 0) {
        // The loader file's own size bounds the file system inside it.
        const std::uint64_t loaderStart = zxp::loadLe64(boot->skipChunk.data() + 8);
        const std::uint64_t loaderEnd = loaderStart + zxp::loadLe32(boot->skipChunk.data() + 16);
        if (boot->fsStart < loaderStart || boot->fsStart >= loaderEnd)
            return kResultBadState;
        // The minimum is taken in 64 bits before narrowing. With a loader file at 2048 of 8192
        // sectors and a file system at 2112, 8128 sectors remain, and kZxpfsAreaSectors caps that.
        area = static_cast<std::uint32_t>(std::min<std::uint64_t>(loaderEnd - boot->fsStart, kZxpfsAreaSectors));
    }
    if (boot->fsHeader.size() != disk::kZxpfsHeaderSize ||
        disk::ZxpfsMount(&volume, boot->fsHeader.data(), boot->fsStart, area) != disk::ZxpfsStatus::Ok)
        return kResultBadState;

    disk::ZxpfsEntry entry = disk::ZxpfsReadEntry(volume.header, kKeyboardSlot);
    if (entry.inUse == 0) {
        const disk::ZxpfsStatus placed =
            disk::ZxpfsPlaceEntry(&volume, kKeyboardSlot, disk::keybd::kName, kKeyboardSectors);
        if (placed == disk::ZxpfsStatus::NoSpace)
            return kResultNoMemory;
        if (placed != disk::ZxpfsStatus::Ok)
            return kResultBadState;
        // Read again because placing the entry has set the start and allocation that the code
        // below uses.
        entry = disk::ZxpfsReadEntry(volume.header, kKeyboardSlot);
    } else if (entry.inUse != 1 || entry.state != 0) {
        return kResultBadState;
    }

    const std::u16string path = recordPath(record, kRecordParameters, record.size());
    if (path.size() <= 7)
        return kResultOutOfRange;
    std::vector<std::uint8_t> map;
    const std::size_t limit = static_cast<std::size_t>(entry.sectorsAllocated) * kSector;
    const NTSTATUS read = ReadPeerFile(peer, path, limit, map);
    if (read == STATUS_ACCESS_DENIED)
        return kResultRefused;
    // A map that fills the allocation exactly is refused as well, although ReadPeerFile accepts
    // it. With 128 sectors the limit is 65536 bytes, so 65535 is the largest map taken.
    if (read == kStatusFileTooLarge || (NT_SUCCESS(read) && map.size() >= limit))
        return kResultNoMemory;
    if (!NT_SUCCESS(read) || map.empty())
        return kResultNoKeyboard;
    map.resize((map.size() + kSector - 1) / kSector * kSector, 0);
    const std::uint32_t sectors = static_cast<std::uint32_t>(map.size() / kSector);

    // The entry's start is relative to the file system, hence the addition; on the fixed layout
    // the map goes to its fixed sector instead.
    const std::uint64_t first =
        boot->fixedSectorLayout != 0 ? static_cast<std::uint64_t>(kFixedKeyboard) : boot->fsStart + entry.start;
    // The map first, the directory after it: a failed copy leaves the entry as it was.
    if (!NT_SUCCESS(writeVerified(*boot, first, sectors, map.data())))
        return kResultIoFailed;
    if (disk::ZxpfsSetSectorsUsed(&volume, kKeyboardSlot, static_cast<std::uint16_t>(sectors)) != disk::ZxpfsStatus::Ok)
        return kResultBadState;
    if (!NT_SUCCESS(writeVerified(*boot, boot->fsStart, disk::kZxpfsHeaderSectors, volume.header)))
        return kResultIoFailed;
    // The copies held by the disk and the context follow once the directory has been verified on
    // the disk. The context's copy is touched only if it has the full header size.
    std::memcpy(boot->fsHeader.data(), volume.header, disk::kZxpfsHeaderSize);
    if (context.loaderFsHeader.size() == disk::kZxpfsHeaderSize)
        std::memcpy(context.loaderFsHeader.data(), volume.header, disk::kZxpfsHeaderSize);
    return kResultSuccess;
}

// The index in the request selects the answer: 0xFFFFFFFF returns the number of layouts at 524 and
// the default index at 528, while any other index returns that layout's value at 524 and at 528
// whether it is the default.
std::uint32_t HandleGetKeyboard(CZXPFDE_Driver& context, const ControlPeer&, RequestRecord& record)
{
    ZxpFdeDisk* boot = nullptr;
    if (const std::uint32_t refused = keyboardPreconditions(context, boot); refused != kResultSuccess)
        return refused;
    // On the file system layout the slot must be in use before the map is looked up; the fixed
    // layout has no entry to check.
    if (boot->fixedSectorLayout == 0) {
        if (boot->fsHeader.size() != disk::kZxpfsHeaderSize)
            return kResultNotSupported;
        const disk::ZxpfsEntry entry = disk::ZxpfsReadEntry(boot->fsHeader.data(), kKeyboardSlot);
        if (entry.inUse != 1 || entry.state != 0)
            return kResultNotSupported;
    }
    const auto at = locate(*boot, disk::keybd::kName, kFixedKeyboard);
    if (!at)
        return kResultIoFailed;
    std::uint8_t first[kSector] = {};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // left runs 3, 2, 1, 0, so the sector is read up to four times, ending with the first success.
    for (int left = 3; left >= 0; --left) {
        status = ReadSectors(*boot, at->sector, 1, first, 0, 0);
        if (NT_SUCCESS(status))
            break;
        ZxpFdeLog("Failed to read sector %ld, retry %d", static_cast<long>(at->sector), left);
    }
    if (!NT_SUCCESS(status))
        return kResultIoFailed;
    // Signature and version are tested before the count and the default index are taken from the
    // sector.
    if (std::memcmp(first, disk::keybd::kMagic, 4) != 0 || first[disk::keybd::kVersion] != disk::keybd::kVersionValue)
        return kResultIoFailed;
    const std::uint32_t layouts = first[disk::keybd::kCount];
    const std::uint32_t defaultIndex = first[disk::keybd::kSelected];
    const std::uint32_t index = record.u32(kRecordParameters);
    // Only the first sector of the map is read, so indexes 0 to 5 can be answered; a higher one is
    // out of range even if the map lists more layouts.
    constexpr std::uint32_t kEntriesInFirstSector = 6;
    if (index == 0xFFFFFFFFu) {
        record.setU32(524, layouts);
        record.setU32(528, defaultIndex);
        return kResultSuccess;
    }
    if (index >= layouts || index >= kEntriesInFirstSector)
        return kResultOutOfRange;
    record.setU32(524, zxp::loadLe32(first + disk::keybd::kRecords + disk::keybd::kRecordSize * index +
                                     disk::keybd::kRecordLayout));
    record.setU32(528, index == defaultIndex ? 1 : 0);
    return kResultSuccess;
}

} // namespace zxp::fde
