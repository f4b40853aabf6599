// Feeds untrusted disks to metadata discovery and the sector map behind it, the partition-table
// walks, the removable record and the dumps. Input: one byte of choices (bit 0 a hand-over block was
// taken, bit 1 a key was handed over, bit 2 the block reports Safe Start, bit 3 the disk holds
// removable media), then 512-byte sectors laid on the disk at 10, 9, 11, 0, 1000 (the loader's first
// sector), 1128 and 1129 (a pre-boot file system header) and 8; every other sector reads as zeros and
// sector 4 cannot be read at all. Whatever the disk says, discovery and the map must stay inside
// their buffers and tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "disk/driver/Discovery.h"
#include "disk/driver/DiskLayout.h"
#include "disk/driver/Handover.h"
#include "disk/driver/PartitionTable.h"
#include "disk/driver/RemovableRecord.h"
#include "disk/driver/SectorMap.h"
#include "disk/driver/StatusDump.h"
#include "formats/disk/Bytes.h"

namespace {

using namespace zxp;
using namespace zxp::fde;

constexpr std::uint64_t kSectors = 4096;
constexpr std::uint64_t kPlaces[] = {10, 9, 11, 0, 1000, 1128, 1129, 8};

class SparseDisk final : public kernel::DeviceObject
{
public:
    kernel::NTSTATUS dispatch(kernel::IoRequest& request) override
    {
        kernel::NTSTATUS status = kernel::STATUS_SUCCESS;
        std::uint8_t* data = kernel::requestDataAddress(request);
        if (request.major != kernel::IrpMajor::Read || data == nullptr || request.byteOffset % 512 != 0 ||
            request.length % 512 != 0 || request.byteOffset / 512 + request.length / 512 > kSectors) {
            status = kernel::STATUS_INVALID_PARAMETER;
        } else {
            for (std::uint32_t i = 0; i < request.length / 512; ++i) {
                const std::uint64_t sector = request.byteOffset / 512 + i;
                if (sector == 4)
                    status = kernel::STATUS_IO_DEVICE_ERROR;
                const auto it = sectors.find(sector);
                if (it != sectors.end())
                    std::memcpy(data + i * 512, it->second.data(), 512);
                else
                    std::memset(data + i * 512, 0, 512);
            }
            request.information = kernel::NT_SUCCESS(status) ? request.length : 0;
        }
        kernel::IoCompleteRequest(request, status);
        return status;
    }
    std::map<std::uint64_t, std::vector<std::uint8_t>> sectors;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // One disk object for every run: discovery must start over each time, as a refresh does.
    static ZxpFdeDisk* disk = [] {
        auto* d = new ZxpFdeDisk;
        InitDisk(*d, 0);
        return d;
    }();
    SparseDisk lower;
    const std::uint8_t choices = data[0];
    std::size_t at = 1;
    for (std::uint64_t place : kPlaces) {
        std::vector<std::uint8_t> sector(512, 0);
        if (at < size)
            std::memcpy(sector.data(), data + at, std::min<std::size_t>(512, size - at));
        at += 512;
        lower.sectors[place] = std::move(sector);
    }
    std::uint8_t copy[handover::kBlockSize] = {};
    zxp::storeLe32(copy, handover::kMagic);
    zxp::storeLe32(copy + handover::kFlags, (choices & 4) != 0 ? handover::kFlagSafeStart : 0);
    std::uint8_t key[64] = {};
    key[0] = 1;

    disk->lowerDevice = &lower;
    disk->totalSectors = kSectors;
    disk->firstUsableSector = 63;
    DiscoveryInputs inputs;
    inputs.handoverCopy = (choices & 1) != 0 ? copy : nullptr;
    inputs.handedOverKey = (choices & 2) != 0 ? key : nullptr;
    DiscoveryResults results;
    DiscoverMetadata(*disk, inputs, results);

    std::vector<std::uint8_t> buffer(4 * 512);
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{60}, std::uint64_t{1000}, kSectors - 4}) {
        EncryptForWrite(*disk, buffer.data(), buffer.data(), 4, first * 512, false);
        DecryptAfterRead(*disk, buffer.data(), buffer.data(), 4, first * 512, true);
        (void)RegionRangeState(*disk, static_cast<std::int64_t>(first), 4);
    }

    // The partition-table walks, a fresh status block, the removable record and the dumps read the
    // same untrusted sectors.
    disk->partitionMask = 0;
    (void)GetPartitionMask(*disk);
    std::uint8_t block[512];
    BuildMbrStatusBlock(*disk, block);
    (void)CheckPartitionTypes(*disk);
    (void)FormatMbrStatusBlock(disk->statusBlock.data());
    (void)FormatGptStatusBlock(disk->statusBlock.data());
    (void)FormatRegions(*disk);
    if ((choices & 8) != 0) {
        disk->removableMediaDisk = 1;
        (void)LocateRemovableRecord(*disk, true);
        DropRemovableRecord(*disk);
        disk->removableMediaDisk = 0;
    }
    disk->lowerDevice = nullptr;
    return 0;
}
