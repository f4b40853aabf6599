#include "disk/driver/ImageLayout.h"

#include <algorithm>
#include <set>
#include <vector>

#include "disk/driver/KernelUtil.h"
#include "disk/driver/PartitionTable.h"
#include "disk/format/Bytes.h"

namespace zxp::fde {

using kernel::NT_SUCCESS;
using kernel::NTSTATUS;

namespace {

constexpr std::size_t kHeader = 48;
constexpr std::size_t kEntry = 144;
constexpr std::uint32_t kStyleMbr = 0;
constexpr std::uint32_t kStyleGpt = 1;
constexpr std::uint8_t kProtectiveType = 0xEE;

bool hasSignature(const std::uint8_t* sector)
{
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// One MBR entry (16 bytes) as a layout record; `base` is the sector its start counts from.
void putMbrEntry(std::uint8_t* record, const std::uint8_t* entry, std::uint64_t base, std::uint32_t sectorSize,
                 std::uint32_t number)
{
    const std::uint8_t type = entry[4];
    const std::uint64_t start = zxp::loadLe32(entry + 8);
    const std::uint64_t length = zxp::loadLe32(entry + 12);
    zxp::storeLe64(record + 8, type != 0 ? (base + start) * sectorSize : 0);
    zxp::storeLe64(record + 16, type != 0 ? length * sectorSize : 0);
    zxp::storeLe32(record + 24, type != 0 ? number : 0);
    record[32] = type;
    record[33] = entry[0] == 0x80 ? 1 : 0;
    record[34] = IsHandledPartitionType(type) ? 1 : 0;
    zxp::storeLe32(record + 36, type != 0 ? static_cast<std::uint32_t>(start) : 0);
}

std::uint32_t gptLayout(const GptLayout& gpt, std::uint32_t sectorSize, std::span<std::uint8_t> out)
{
    const std::size_t size = kHeader + kEntry * gpt.partitions.size();
    if (size > out.size())
        return static_cast<std::uint32_t>(out.size() + 1);
    std::fill(out.begin(), out.end(), 0);
    zxp::storeLe32(out.data(), kStyleGpt);
    zxp::storeLe32(out.data() + 4, static_cast<std::uint32_t>(gpt.partitions.size()));
    std::copy(gpt.diskId.begin(), gpt.diskId.end(), out.data() + 8);
    zxp::storeLe64(out.data() + 24, gpt.firstUsable * sectorSize);
    zxp::storeLe64(out.data() + 32, (gpt.lastUsable - gpt.firstUsable + 1) * sectorSize);
    zxp::storeLe32(out.data() + 40, static_cast<std::uint32_t>(gpt.partitions.size()));
    for (std::size_t i = 0; i < gpt.partitions.size(); ++i) {
        const GptPartition& p = gpt.partitions[i];
        std::uint8_t* record = out.data() + kHeader + kEntry * i;
        zxp::storeLe32(record, kStyleGpt);
        zxp::storeLe64(record + 8, p.firstSector * sectorSize);
        zxp::storeLe64(record + 16, p.sectors * sectorSize);
        zxp::storeLe32(record + 24, static_cast<std::uint32_t>(i + 1));
        std::copy(p.type.begin(), p.type.end(), record + 32);
        std::copy(p.id.begin(), p.id.end(), record + 48);
        zxp::storeLe64(record + 64, p.attributes);
    }
    return static_cast<std::uint32_t>(size);
}

} // namespace

std::uint32_t ImageDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> out)
{
    if (!hasSignature(sector0) || out.size() < kHeader + 4 * kEntry)
        return 0;
    const std::uint32_t sectorSize = disk.sectorSize != 0 ? disk.sectorSize : 512;
    for (int i = 0; i < 4; ++i) {
        GptLayout gpt;
        if (sector0[446 + 16 * i + 4] == kProtectiveType && NT_SUCCESS(ReadGptLayout(disk, gpt)))
            return gptLayout(gpt, sectorSize, out);
    }

    std::fill(out.begin(), out.end(), 0);
    zxp::storeLe32(out.data(), kStyleMbr);
    zxp::storeLe32(out.data() + 8, zxp::loadLe32(sector0 + 440));
    std::uint64_t extended = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint8_t* entry = sector0 + 446 + 16 * i;
        putMbrEntry(out.data() + kHeader + kEntry * i, entry, 0, sectorSize, i + 1);
        if (extended == 0 && IsExtendedPartitionType(entry[4]))
            extended = zxp::loadLe32(entry + 8);
    }
    // The logical drives, one per extended boot record along the chain; the chain comes from the
    // disk, so it is bounded and stops on a record it has seen before.
    std::size_t count = 4;
    std::set<std::uint64_t> seen;
    std::vector<std::uint8_t> ebr(std::max<std::uint32_t>(sectorSize, 512));
    for (std::uint64_t at = extended; at != 0 && seen.size() < kMaxEbrRecords && seen.insert(at).second;) {
        if (at >= disk.totalSectors || !NT_SUCCESS(ReadSectors(disk, at, 1, ebr.data(), 0, 0)) ||
            !hasSignature(ebr.data()))
            break;
        const std::uint8_t* logical = ebr.data() + 446;
        if (logical[4] != 0 && !IsExtendedPartitionType(logical[4])) {
            if (kHeader + kEntry * (count + 1) > out.size())
                return static_cast<std::uint32_t>(out.size() + 1);
            putMbrEntry(out.data() + kHeader + kEntry * count, logical, at, sectorSize,
                        static_cast<std::uint32_t>(count + 1));
            ++count;
        }
        const std::uint32_t next = NextEbrOffset(ebr.data());
        at = next != 0 ? extended + next : 0;
    }
    zxp::storeLe32(out.data() + 4, static_cast<std::uint32_t>(count));
    return static_cast<std::uint32_t>(kHeader + kEntry * count);
}

NTSTATUS ReadDriveLayout(ZxpFdeDisk& disk, const std::uint8_t* sector0, std::span<std::uint8_t> layout,
                         std::uint32_t& size)
{
    size = 0;
    if (disk.lowerDevice == nullptr)
        return kernel::STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = GetDriveLayoutEx(*disk.lowerDevice, layout, size);
    if (status == kernel::STATUS_INVALID_DEVICE_REQUEST) {
        size = ImageDriveLayout(disk, sector0, layout);
        status = size == 0              ? kernel::STATUS_INVALID_DEVICE_REQUEST
                 : size > layout.size() ? kernel::STATUS_BUFFER_TOO_SMALL
                                        : kernel::STATUS_SUCCESS;
    }
    return status;
}

} // namespace zxp::fde
