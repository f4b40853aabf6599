#pragma once
// The loader file placement for a FAT12/16/32 partition of a disk image that is not mounted: the
// file is made by editing the volume itself through the disk (a free run of clusters found in the
// allocation table, its chain written into every table copy, a hidden system entry in the root
// directory), and deleting it frees the chain again. It serves images only: a block device's
// partitions may be mounted by the system, whose cached view of the volume must not be bypassed.
#include <cstdint>
#include <memory>
#include <string>

#include "disk/driver/LoaderInstall.h"
#include "disk/driver/VolumeTable.h"

namespace zxp::fde {

struct ZxpFdeDisk;

// The 8.3 directory name of a plain file name ("zxploadr.bin" gives "ZXPLOADRBIN"); false when the
// name has no such form.
bool FatShortName(const char* name, char out11[11]);

class FatImagePlacement final : public LoaderFilePlacement
{
public:
    explicit FatImagePlacement(std::uint64_t partitionStart) : m_partitionStart(partitionStart) {}
    ~FatImagePlacement() override;
    FatImagePlacement(const FatImagePlacement&) = delete;
    FatImagePlacement& operator=(const FatImagePlacement&) = delete;

    kernel::NTSTATUS CreateContiguousFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name,
                                          std::uint32_t minSectors, std::uint64_t& firstSector,
                                          std::uint32_t& sectors) override;
    kernel::NTSTATUS DeleteVolumeFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume, const char* name) override;
    // Nothing else edits an unmounted image's volume while the driver holds it: holding is a mark.
    kernel::NTSTATUS ProtectLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) override;
    kernel::NTSTATUS ReleaseLoaderFile(ZxpFdeDisk& disk, ZxpFdeVolume& volume) override;
    bool ServesVolume(const ZxpFdeVolume& volume) const override;

    std::uint64_t partitionStart() const { return m_partitionStart; }
    // Keeps `fd` (an exclusive open of the disk) until the placement goes.
    void holdClaim(int fd) { m_claim = fd; }

private:
    std::uint64_t m_partitionStart;
    bool m_held = false;
    // A block device is opened exclusively while the placement lasts: the kernel refuses that while
    // any of its partitions is mounted, and refuses mounting one meanwhile.
    int m_claim = -1;
};

// The volume record of such a partition.
struct FatImageVolume final : ZxpFdeVolume
{
    std::uint64_t partitionStart = 0;
};

// Registers the partition as the disk's first volume and makes a placement over it the driver's
// loader file placement (cleared by the caller with SetLoaderFilePlacement(nullptr) before the
// placement goes). STATUS_NOT_SUPPORTED unless the disk is an image file or a block device none of
// whose partitions is mounted (STATUS_ACCESS_DENIED when one is), and the partition holds a
// FAT volume of 512-byte sectors.
kernel::NTSTATUS UseFatImageLoaderVolume(ZxpFdeDisk& disk, const std::string& imagePath, std::uint64_t partitionStart,
                                         std::unique_ptr<FatImagePlacement>& placement);

} // namespace zxp::fde
