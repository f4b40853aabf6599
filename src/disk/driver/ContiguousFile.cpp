/*
 * Places a file on a mounted volume so that it occupies one unbroken run of disk sectors, and
 * reports the first sector. Creation goes from the volume's root directory through writing zeros,
 * reading the extent map and testing it for a single run, to a marker read back from the disk at
 * the computed sector. One mutex guards the operations on files and the one held descriptor.
 * Replacing the loader file needs a fixed order: release the hold, delete the old file, create the
 * new one. Offsets inside the file system are bytes; disk positions are 512-byte sectors.
 */
#include "disk/driver/ContiguousFile.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "clients/fdecontrol/FdeProtocol.h"
#include "disk/driver/Disk.h"
#include "disk/driver/DriverLog.h"
#include "disk/driver/VolumeTable.h"
#include "platform/sys/ErrnoStatus.h"
#include "platform/sys/Random.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::uint64_t kSector = 512;
constexpr NTSTATUS kLoaderFileNotCreated = static_cast<NTSTATUS>(kResultContiguousFileFailed);
constexpr std::size_t kZeroBlock = 64 * 1024;
constexpr std::size_t kBitmapChunkBytes = 32768;
// Bounds a search: one full chunk of 32768 bytes describes 262144 clusters, so 32 reads cover at
// most 8388608 clusters from the start.
constexpr int kBitmapReads = 32;
// An extent with one of these flags has no dependable place on the device: its address is unknown
// or not yet allocated, its bytes are stored encoded, packed or unaligned, or its blocks are
// shared, so that a later write may land elsewhere.
constexpr std::uint32_t kRefusedExtentFlags =
    FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
    FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_SHARED;

NTSTATUS statusOfErrno(int error)
{
    // A file system that cannot map a file's extents cannot place the loader file.
    if (error == EOPNOTSUPP || error == ENOTTY)
        return kStatusNoSectorMapping;
    return platform::ntStatusFromErrno(error, STATUS_UNSUCCESSFUL);
}

// File systems whose extent map answers offsets on the device they were mounted from.
bool defaultMapsSectors(int directoryFd)
{
    struct statfs info
    {};
    if (fstatfs(directoryFd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // XFS
    case 0x4D44UL:     // FAT
    case 0x2011BAB0UL: // exFAT
    case 0x5346544EUL: // NTFS
    case 0x7366746EUL: // NTFS (ntfs3)
        return true;
    // Btrfs, for one, ends here: its extent map gives addresses in its own logical space, not
    // offsets on a device. A configuration can replace this whole test with its own function.
    default:
        return false;
    }
}

// Carries on after a short write from where it stopped and repeats a call broken by a signal. A
// write that returns 0 counts as failure, since repeating it could loop without end.
bool writeAll(int fd, const std::uint8_t* data, std::size_t length, off_t offset)
{
    while (length != 0) {
        const ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace

bool IsPlainVolumeFileName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // The length 4 is given so that the NUL after the colon is searched for too; a view built from
    // the literal alone would end before it. Without separators a name can only mean an entry
    // directly in the volume's root.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Builds the extent list one block at a time with FIBMAP, which needs CAP_SYS_RAWIO. Holes are
// left out, so they show up as a gap between logical offsets. The list is complete only on
// success.
NTSTATUS ReadFileBlockExtents(int fd, std::vector<FileExtent>& extents)
{
    extents.clear();
    // Blocks whose allocation the file system has put off have no device address yet; syncing
    // gives them one before they are asked for.
    if (fsync(fd) != 0)
        return statusOfErrno(errno);
    int blockSize = 0;
    struct stat info
    {};
    if (ioctl(fd, FIGETBSZ, &blockSize) != 0 || fstat(fd, &info) != 0)
        return statusOfErrno(errno);
    if (blockSize <= 0)
        return kStatusNoSectorMapping;
    const auto size = static_cast<std::uint64_t>(blockSize);
    // Rounds up so that a partly filled last block is mapped too: 5000 bytes with 4096-byte blocks
    // make 2 blocks.
    const std::uint64_t blocks = (static_cast<std::uint64_t>(info.st_size) + size - 1) / size;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        // FIBMAP takes the block index and returns the device block through the same int, so a
        // larger index cannot be asked for.
        if (i > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return kStatusNoSectorMapping;
        int block = static_cast<int>(i);
        if (ioctl(fd, FIBMAP, &block) != 0)
            return errno == EINVAL || errno == ENOTTY ? kStatusNoSectorMapping : statusOfErrno(errno);
        // A hole maps to block 0: it has no place on the device to read.
        if (block <= 0)
            continue;
        const std::uint64_t logical = i * size;
        const std::uint64_t physical = static_cast<std::uint64_t>(block) * size;
        if (!extents.empty()) {
            FileExtent& last = extents.back();
            // A block extends the last extent only if it follows both in the file and on the
            // device. With 4096-byte blocks, device blocks 100, 101, 200 give two extents: 8192
            // bytes at 409600 and 4096 bytes at 819200.
            if (last.logical + last.length == logical && last.physical + last.length == physical) {
                last.length += size;
                continue;
            }
        }
        extents.push_back(FileExtent{logical, physical, size, 0});
    }
    if (!extents.empty())
        extents.back().flags |= FIEMAP_EXTENT_LAST;
    return STATUS_SUCCESS;
}

// Asks FIEMAP for up to 32 extents at a time and resumes where the last one ended. Only a refusal
// of the first call switches to the per-block map; a later error may leave a partial list, so
// extents count only on success.
NTSTATUS ReadFileExtents(int fd, std::vector<FileExtent>& extents)
{
    extents.clear();
    constexpr std::uint32_t kBatch = 32;
    std::vector<std::uint8_t> buffer(sizeof(struct fiemap) + kBatch * sizeof(struct fiemap_extent));
    std::uint64_t from = 0;
    // The first call makes the kernel sync the file, so that pending blocks have addresses; the
    // calls for later batches need not repeat it.
    std::uint32_t flags = FIEMAP_FLAG_SYNC;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_flags = flags;
        map->fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            // FAT, the file system of every EFI system partition, has only the per-block map.
            if (from == 0 && (errno == EOPNOTSUPP || errno == ENOTTY))
                return ReadFileBlockExtents(fd, extents);
            return statusOfErrno(errno);
        }
        flags = 0;
        if (map->fm_mapped_extents == 0)
            return STATUS_SUCCESS;
        bool last = false;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents && i < kBatch; ++i) {
            const struct fiemap_extent& e = map->fm_extents[i];
            extents.push_back(FileExtent{e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
            last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        const FileExtent& tail = extents.back();
        // The last test guards against a map that makes no progress: if the tail ends at or before
        // the offset asked for, another call would return the same batch for ever.
        if (last || map->fm_mapped_extents < kBatch || tail.logical + tail.length <= from)
            return STATUS_SUCCESS;
        from = tail.logical + tail.length;
    }
}

// Tests that the first bytes of the file lie in one run and returns its byte offset on the device.
// For 8192 bytes, extents of 4096 at 1048576 and at 1052672 pass with 1048576; a second one at
// 1060864 is fragmented. A hole fails as well, because the next logical offset then differs from
// what is covered so far.
NTSTATUS SingleRun(const std::vector<FileExtent>& extents, std::uint64_t bytes, std::uint64_t& physical)
{
    physical = 0;
    std::vector<FileExtent> ordered(extents);
    std::sort(ordered.begin(), ordered.end(),
              [](const FileExtent& a, const FileExtent& b) { return a.logical < b.logical; });
    if (ordered.empty() || ordered.front().logical != 0 || ordered.front().physical % kSector != 0)
        return kStatusFileFragmented;
    std::uint64_t covered = 0;
    const std::uint64_t first = ordered.front().physical;
    for (const FileExtent& e : ordered) {
        // Extents past the wanted length are not examined, so their position and flags do not
        // matter.
        if (covered >= bytes)
            break;
        // Adjacent extents that the file system keeps apart only for its own bookkeeping still make
        // one run on the device.
        if ((e.flags & kRefusedExtentFlags) != 0 || e.logical != covered || e.physical != first + covered ||
            e.length == 0)
            return kStatusFileFragmented;
        covered += e.length;
    }
    if (covered < bytes)
        return kStatusFileFragmented;
    physical = first;
    return STATUS_SUCCESS;
}

// Looks for count free clusters in a row, beginning at a multiple of step; a set bit means used.
// With step 4 and count 6, clusters free from 5 on give 8, found when 13 is reached; if 10 is
// used, the next candidate is 12. The search runs upwards and does not return to clusters before
// its start.
NTSTATUS FindFreeClusterRun(const BitmapReader& readBitmap, std::uint64_t totalClusters, std::uint64_t start,
                            std::uint64_t count, std::uint64_t step, std::uint64_t& cluster)
{
    cluster = 0;
    if (count == 0 || step == 0 || count > totalClusters)
        return kStatusNoFreeRun;
    // A start with fewer than 32768 clusters after it is dropped for 0. Of 100000 clusters, a
    // start of 70000 becomes 0 and 60000 stays.
    if (start + 0x8000 > totalClusters)
        start = 0;
    // The run is followed bit by bit across chunks, so a run that reaches the end of one chunk is
    // carried into the next rather than tested past the bits that were returned.
    bool inRun = false;
    std::uint64_t runStart = 0;
    std::uint64_t from = start;
    std::vector<std::uint8_t> bits;
    for (int read = 0; read < kBitmapReads && from < totalClusters; ++read) {
        bits.clear();
        if (!readBitmap(from, bits))
            return STATUS_UNSUCCESSFUL;
        const std::size_t chunkBytes = std::min(bits.size(), kBitmapChunkBytes);
        // The last chunk may carry bits beyond the volume's end; they are cut off so that they
        // cannot complete a run.
        const std::uint64_t chunkBits = std::min<std::uint64_t>(chunkBytes * 8, totalClusters - from);
        for (std::uint64_t i = 0; i < chunkBits; ++i) {
            const std::uint64_t c = from + i;
            const bool used = (bits[i / 8] >> (i % 8)) & 1;
            if (used) {
                inRun = false;
                continue;
            }
            if (!inRun && c % step == 0) {
                inRun = true;
                runStart = c;
            }
            if (inRun && c - runStart + 1 == count) {
                cluster = runStart;
                return STATUS_SUCCESS;
            }
        }
        // A short chunk is taken as the end of the bitmap, which also ends the search when the
        // reader returns no bytes.
        if (chunkBytes < kBitmapChunkBytes)
            break;
        from += chunkBits;
    }
    ZxpFdeLog("Failed to locate a suitable contiguous chunk!\n");
    return kStatusNoFreeRun;
}

MountedVolumePlacement::MountedVolumePlacement(MountedVolumeConfig config) : m_config(std::move(config)) {}

MountedVolumePlacement::~MountedVolumePlacement()
{
    if (m_held >= 0)
        close(m_held);
}

// On success the caller owns the descriptor and must close it; on failure it is -1. Creation opens
// the root here, so a file system without usable sector addresses is refused before a file is
// made.
NTSTATUS MountedVolumePlacement::openRoot(int& fd) const
{
    fd = open(m_config.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return statusOfErrno(errno);
    const bool maps = m_config.fileSystemMapsSectors ? m_config.fileSystemMapsSectors(fd) : defaultMapsSectors(fd);
    if (!maps) {
        close(fd);
        fd = -1;
        return kStatusNoSectorMapping;
    }
    return STATUS_SUCCESS;
}

// Makes one attempt. The descriptor belongs to the caller even on failure, and tells it whether a
// file was made: an existing name fails with -1, so the caller does not unlink a file this call
// did not create.
NTSTATUS MountedVolumePlacement::createOnce(ZxpFdeDisk&, int root, const std::string& name, std::uint64_t bytes,
                                            int& fd, std::uint64_t& physical)
{
    fd = openat(root, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return statusOfErrno(errno);
    // The whole length at once gives the file system its best chance of one run; where it cannot
    // reserve, the zeros below allocate.
    if (fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return statusOfErrno(errno);
    // Written zeros, not reserved space: the loader reads the sectors beneath the file system, and
    // no file system may later treat them as unwritten.
    const std::vector<std::uint8_t> zeros(kZeroBlock, 0);
    for (std::uint64_t at = 0; at < bytes; at += kZeroBlock) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeroBlock, bytes - at));
        if (!writeAll(fd, zeros.data(), n, static_cast<off_t>(at)))
            return statusOfErrno(errno == 0 ? EIO : errno);
    }
    // The extents are read only after the zeros are on the device, when the blocks have their
    // final places.
    if (fsync(fd) != 0)
        return statusOfErrno(errno);
    std::vector<FileExtent> extents;
    const NTSTATUS status = ReadFileExtents(fd, extents);
    if (!NT_SUCCESS(status))
        return status;
    return SingleRun(extents, bytes, physical);
}

NTSTATUS MountedVolumePlacement::checkMapping(ZxpFdeDisk& disk, int fd, std::uint64_t firstSector)
{
    // A marker written through the file must come back from the disk at the computed sector, or the
    // mount point is not this disk's partition (or the partition start is wrong).
    std::uint8_t marker[kSector] = {};
    std::memcpy(marker, "ZXPCONTIGMARKER", 15);
    // Random bytes make each marker different, so one left on the disk by an earlier check cannot
    // pass for this one.
    if (!platform::fillRandom({marker + 16, 32}))
        return STATUS_UNSUCCESSFUL;
    std::uint8_t read[kSector] = {};
    NTSTATUS status = STATUS_SUCCESS;
    if (!writeAll(fd, marker, kSector, 0) || fdatasync(fd) != 0)
        status = STATUS_IO_DEVICE_ERROR;
    if (NT_SUCCESS(status)) {
        // The file system sees the disk through the filter, so the sector is compared as the filter
        // shows it.
        status = m_config.readSector ? m_config.readSector(disk, firstSector, read)
                                     : ReadDecryptedSector(disk, firstSector, read);
        if (NT_SUCCESS(status) && std::memcmp(read, marker, kSector) != 0) {
            ZxpFdeLog("The loader file's sectors are not where the volume's partition puts them\n");
            status = STATUS_NO_SUCH_DEVICE;
        }
    }
    // The marker is wiped whether or not the check passed, since the loader file has to start out
    // as zeros. A failure here does not hide an earlier one.
    const std::uint8_t zeros[kSector] = {};
    if (!writeAll(fd, zeros, kSector, 0) || fdatasync(fd) != 0)
        status = NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
    return status;
}

NTSTATUS MountedVolumePlacement::CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume&, const char* name,
                                                      std::uint32_t minSectors, std::uint64_t& firstSector,
                                                      std::uint32_t& sectors)
{
    firstSector = 0;
    sectors = 0;
    if (name == nullptr || !IsPlainVolumeFileName(name) || minSectors == 0)
        return STATUS_INVALID_PARAMETER;
    // The built-in read fills a 512-byte buffer and takes a 512-byte sector number, so other
    // sector sizes need a configured reader.
    if (!m_config.readSector && disk.sectorSize != kSector)
        return kStatusNoSectorMapping;
    std::lock_guard lock(m_lock);
    int root = -1;
    NTSTATUS status = openRoot(root);
    if (!NT_SUCCESS(status))
        return status;
    const std::string file(name);
    const std::uint64_t bytes = std::uint64_t{minSectors} * kSector;
    // Split files are unlinked but stay open, so that their blocks are not handed out again while
    // the next attempt is made.
    std::vector<int> kept;
    int fd = -1;
    std::uint64_t physical = 0;
    for (int attempt = 0; attempt < kContiguousFileAttempts; ++attempt) {
        status = createOnce(disk, root, file, bytes, fd, physical);
        if (NT_SUCCESS(status))
            break;
        if (fd >= 0) {
            unlinkat(root, file.c_str(), 0);
            // Closing a split file at once would free its blocks, and the next attempt could be
            // given the same pieces again.
            if (status == kStatusFileFragmented)
                kept.push_back(fd);
            else
                close(fd);
            fd = -1;
        }
        // Only fragmentation is worth another attempt; an existing name or a full volume would
        // fail the same way.
        if (status != kStatusFileFragmented)
            break;
    }
    for (const int k : kept)
        close(k);
    if (NT_SUCCESS(status)) {
        // The run starts on a 512-byte boundary, so the division is exact: offset 1048576 is
        // sector 2048, and with a partition starting at 2048 the file starts at disk sector 4096.
        firstSector = m_config.partitionStart + physical / kSector;
        status = checkMapping(disk, fd, firstSector);
        if (NT_SUCCESS(status))
            ZxpFdeLog("GetStartSectorAndSize : %x %lld\n", static_cast<unsigned>(status),
                      static_cast<long long>(firstSector));
    } else if (status == kStatusFileFragmented) {
        ZxpFdeLog("File is still fragmented\n");
    }
    if (fd >= 0) {
        // A file that failed the mapping check is removed, so a failed call leaves none of its own
        // behind. On success the file stays and only the descriptor is closed.
        if (!NT_SUCCESS(status))
            unlinkat(root, file.c_str(), 0);
        close(fd);
    }
    close(root);
    if (!NT_SUCCESS(status)) {
        firstSector = 0;
        return status;
    }
    sectors = minSectors;
    return STATUS_SUCCESS;
}

NTSTATUS MountedVolumePlacement::DeleteVolumeFile(ZxpFdeDisk&, ZxpFdeVolume&, const char* name)
{
    if (name == nullptr || !IsPlainVolumeFileName(name))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(m_lock);
    int root = open(m_config.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return statusOfErrno(errno);
    // The hold is dropped before the unlink, because an open descriptor would keep the blocks
    // allocated after the name is gone. It stays dropped if the deletion then fails.
    if (std::strcmp(name, kLoaderFileName) == 0 && m_held >= 0) {
        close(m_held);
        m_held = -1;
    }
    struct stat info
    {};
    NTSTATUS status = STATUS_SUCCESS;
    if (fstatat(root, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        status = statusOfErrno(errno);
    else if (!S_ISREG(info.st_mode))
        status = STATUS_ACCESS_DENIED; // only files the placement could have made
    else if (unlinkat(root, name, 0) != 0)
        status = statusOfErrno(errno);
    close(root);
    return status;
}

// Holds the loader file by keeping it open for reading. This does not prevent an unlink, but the
// file's blocks cannot be given to another file until the descriptor is closed.
NTSTATUS MountedVolumePlacement::ProtectLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&)
{
    std::lock_guard lock(m_lock);
    int root = open(m_config.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return statusOfErrno(errno);
    const int fd = openat(root, kLoaderFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because the close that follows may change errno.
    const int error = errno;
    close(root);
    if (fd < 0)
        return statusOfErrno(error);
    // The old descriptor goes only once the new one is open, so a failed call leaves an existing
    // hold in place.
    if (m_held >= 0)
        close(m_held);
    m_held = fd;
    return STATUS_SUCCESS;
}

NTSTATUS MountedVolumePlacement::ReleaseLoaderFile(ZxpFdeDisk&, ZxpFdeVolume&)
{
    std::lock_guard lock(m_lock);
    if (m_held < 0)
        return STATUS_INVALID_HANDLE;
    close(m_held);
    m_held = -1;
    return STATUS_SUCCESS;
}

bool MountedVolumePlacement::ServesVolume(const ZxpFdeVolume& volume) const
{
    const auto* mounted = dynamic_cast<const MountedVolume*>(&volume);
    // The paths are compared as text, so "/boot" and "/boot/" count as different volumes.
    return mounted != nullptr && mounted->mountPoint == m_config.mountPoint;
}

// Registers the mounted directory as a volume of the disk and hands the placement to the caller,
// who must keep it alive while it is in force. Only the directory is checked here; whether its
// file system can map sectors is found out when a file is created.
NTSTATUS UseMountedLoaderVolume(ZxpFdeDisk& disk, const MountedVolumeConfig& config,
                                std::unique_ptr<MountedVolumePlacement>& placement)
{
    struct stat info
    {};
    if (stat(config.mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    auto volume = std::make_shared<MountedVolume>();
    volume->mountPoint = config.mountPoint;
    volume->key = static_cast<std::int64_t>(config.partitionStart);
    volume->systemVolume = 1;
    // The placement is in force before the volume can be seen, so that a request that finds the
    // volume also finds where its files go.
    auto made = std::make_unique<MountedVolumePlacement>(config);
    SetLoaderFilePlacement(made.get());
    const NTSTATUS status = RegisterVolume(disk, volume);
    if (!NT_SUCCESS(status)) {
        // The new placement is destroyed on return, so it is withdrawn first.
        SetLoaderFilePlacement(nullptr);
        return status;
    }
    // Moving the pointer leaves the object at the same address, so the one put in force above
    // remains valid. A placement the caller already held is destroyed here, after its successor
    // has taken over.
    placement = std::move(made);
    return STATUS_SUCCESS;
}

// Replaces the loader file and returns its first sector, or 0 on failure. An error from the
// deletion is passed on as it is; every failure of the creation becomes the one result code for a
// loader file that was not created.
NTSTATUS CreateLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume,
                                 std::uint32_t sectors, std::uint64_t& firstSector)
{
    firstSector = 0;
    // The result is ignored: having nothing held is normal before the first creation.
    placement.ReleaseLoaderFile(disk, volume);
    NTSTATUS status = placement.DeleteVolumeFile(disk, volume, kLoaderFileName);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND)
        return status;
    std::uint32_t placed = 0;
    status = placement.CreateContiguousFile(disk, volume, kLoaderFileName, sectors, firstSector, placed);
    // Another placement may report fewer sectors than asked for; such a file is too small for the
    // loader and is deleted again.
    if (NT_SUCCESS(status) && placed < sectors) {
        placement.DeleteVolumeFile(disk, volume, kLoaderFileName);
        status = kLoaderFileNotCreated;
    }
    if (!NT_SUCCESS(status)) {
        firstSector = 0;
        return kLoaderFileNotCreated;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HoldLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume)
{
    return placement.ProtectLoaderFile(disk, volume);
}

} // namespace zxp::fde
