#pragma once
// Contiguous files on a volume the host has mounted: the loader file that the BIOS pre-boot loader
// reads by absolute sector numbers. Linux offers no interface to move a file's blocks to a chosen
// place, so a file is allocated whole (fallocate, then zero-filled and synced) and its extents are
// read back (FIEMAP); a file the file system split is unlinked but kept open, so its blocks stay
// taken while the next attempt is made, and all of them go once a single run was had. The run's
// place is the partition's first sector plus the extent's offset on the file system's device, and
// a marker written through the file must be read back from the disk at that sector before the run
// is believed.
//
// Only plain file names in the volume's root are ever created or deleted: no separators, no "..".
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/kernel/NtStatus.h"
#include "disk/driver/LoaderInstall.h"
#include "disk/driver/VolumeTable.h"

namespace zxp::fde {

// The file system splits the file on every attempt, or cannot say where its blocks lie.
inline constexpr kernel::NTSTATUS kStatusFileFragmented = static_cast<kernel::NTSTATUS>(0x80000005u);
// The file system's block addresses are not offsets on its device (copy-on-write or pooled file
// systems, memory file systems), so no disk sector can be named for a file.
inline constexpr kernel::NTSTATUS kStatusNoSectorMapping = kernel::STATUS_NOT_SUPPORTED;
inline constexpr int kContiguousFileAttempts = 128;

// One extent of a file as the file system reports it; bytes throughout.
struct FileExtent
{
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;
    std::uint64_t length = 0;
    std::uint32_t flags = 0; // FIEMAP_EXTENT_*
};

// A name that may be created or deleted in a volume's root: not empty, not "." or "..", no '/',
// '\\', ':' or NUL, at most 255 bytes.
bool IsPlainVolumeFileName(std::string_view name);

// The file's extents through FS_IOC_FIEMAP, synced first, or through the per-block map where the
// file system has no extent map; the system's error as a status (kStatusNoSectorMapping where it has
// neither).
kernel::NTSTATUS ReadFileExtents(int fd, std::vector<FileExtent>& extents);
// The same through the per-block map (FIBMAP, root's alone), where a file system has no extent map
// (FAT): runs of consecutive blocks, the last one flagged last.
kernel::NTSTATUS ReadFileBlockExtents(int fd, std::vector<FileExtent>& extents);

// The one run that holds the first `bytes` bytes of the file: the extents in file order, each
// starting where the one before ended on the device, none of them inline, delayed, encoded,
// unknown or shared. kStatusFileFragmented otherwise.
kernel::NTSTATUS SingleRun(const std::vector<FileExtent>& extents, std::uint64_t bytes, std::uint64_t& physical);

// Searches a volume's allocation bitmap for `count` clear bits in a row, starting at cluster
// `start` (0 when start + 0x8000 reaches past the volume), at cluster positions that lie on
// `step`-cluster boundaries. `readBitmap` answers the bits from a cluster on (bit i of byte i / 8
// is cluster from + i, at most 32,768 bytes) and false when the volume cannot be read. A run is
// never tested past the bits that were returned: one that reaches the end of a chunk is carried
// into the next. 0 with the run's first cluster; 0x8000001E when no run was found; STATUS_UNSUCCESSFUL
// when the bitmap could not be read.
inline constexpr kernel::NTSTATUS kStatusNoFreeRun = static_cast<kernel::NTSTATUS>(0x8000001Eu);
using BitmapReader = std::function<bool(std::uint64_t from, std::vector<std::uint8_t>& bits)>;
kernel::NTSTATUS FindFreeClusterRun(const BitmapReader& readBitmap, std::uint64_t totalClusters, std::uint64_t start,
                                    std::uint64_t count, std::uint64_t step, std::uint64_t& cluster);

// Where the volume lies and how the placement checks its sectors.
struct MountedVolumeConfig
{
    std::filesystem::path mountPoint;
    std::uint64_t partitionStart = 0; // the partition's first sector on the disk
    // Reads one 512-byte disk sector; empty: the disk's lower device through the driver.
    std::function<kernel::NTSTATUS(ZxpFdeDisk& disk, std::uint64_t sector, std::uint8_t* out512)> readSector;
    // Answers whether the file system may hand out sectors; empty: the file system types whose
    // extent map gives offsets on their device (ext2/3/4, XFS, FAT, exFAT, NTFS).
    std::function<bool(int directoryFd)> fileSystemMapsSectors;
};

// The loader file placement for a volume mounted on the host.
class MountedVolumePlacement final : public LoaderFilePlacement
{
public:
    explicit MountedVolumePlacement(MountedVolumeConfig config);
    ~MountedVolumePlacement() override;
    MountedVolumePlacement(const MountedVolumePlacement&) = delete;
    MountedVolumePlacement& operator=(const MountedVolumePlacement&) = delete;

    kernel::NTSTATUS CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name,
                                          std::uint32_t minSectors, std::uint64_t& firstSector,
                                          std::uint32_t& sectors) override;
    kernel::NTSTATUS DeleteVolumeFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name) override;
    kernel::NTSTATUS ProtectLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) override;
    kernel::NTSTATUS ReleaseLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) override;
    // Only the mounted volume it was made for.
    bool ServesVolume(const ZxpFdeVolume& volume) const override;

    const MountedVolumeConfig& config() const { return m_config; }

private:
    kernel::NTSTATUS openRoot(int& fd) const;
    kernel::NTSTATUS createOnce(ZxpFdeDisk& disk, int root, const std::string& name, std::uint64_t bytes, int& fd,
                                std::uint64_t& physical);
    kernel::NTSTATUS checkMapping(ZxpFdeDisk& disk, int fd, std::uint64_t firstSector);

    MountedVolumeConfig m_config;
    std::mutex m_lock;
    int m_held = -1;
};

// The volume record of a mounted volume.
struct MountedVolume final : ZxpFdeVolume
{
    std::filesystem::path mountPoint;
};

// Registers the mounted volume as the disk's first volume and makes a placement over it the
// driver's loader file placement. The returned placement must outlive its use by the driver; the
// caller clears it with SetLoaderFilePlacement(nullptr) before it goes.
kernel::NTSTATUS UseMountedLoaderVolume(ZxpFdeDisk& disk, const MountedVolumeConfig& config,
                                        std::unique_ptr<MountedVolumePlacement>& placement);

// The loader file `zxploadr.bin` of at least `sectors` sectors through a placement, and holding it
// (the layout migration's file services, LoaderFileServices.h).
kernel::NTSTATUS CreateLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume,
                                         std::uint32_t sectors, std::uint64_t& firstSector);
kernel::NTSTATUS HoldLoaderFileThrough(LoaderFilePlacement& placement, ZxpFdeDisk& disk, ZxpFdeVolume& volume);

} // namespace zxp::fde
