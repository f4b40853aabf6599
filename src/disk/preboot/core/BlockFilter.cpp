#include "disk/preboot/core/BlockFilter.h"

namespace zxp::boot {

namespace {

constexpr std::uint32_t kSector = 512;

// The run of blocks [lba, lba + count) that holds ciphertext, as an offset and a count into it.
bool cipherRun(const BlockFilter& f, std::uint64_t lba, std::uint64_t count, std::uint64_t* skip, std::uint64_t* run)
{
    if (f.magic != kBlockFilterMagic || f.key == nullptr || count == 0)
        return false;
    const std::uint64_t first = f.partitionFirst + lba;
    if (first < f.partitionFirst) // wrapped
        return false;
    const std::uint64_t last = first + count; // exclusive
    const std::uint64_t from = first > f.ciphertextStart ? first : f.ciphertextStart;
    const std::uint64_t to = last < f.ciphertextEnd ? last : f.ciphertextEnd;
    if (from >= to)
        return false;
    *skip = from - first;
    *run = to - from;
    return true;
}

} // namespace

Status FilterAfterRead(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                       void* buffer)
{
    std::uint64_t skip = 0, run = 0;
    if (blockSize != kSector || !cipherRun(filter, lba, bytes / kSector, &skip, &run))
        return kSuccess;
    auto* at = static_cast<std::uint8_t*>(buffer) + skip * kSector;
    if (disk::XtsAesSectorTransformUnits(disk::kXtsDecrypt, filter.partitionFirst + lba + skip, run, at, at,
                                         filter.key) != 0) {
        __builtin_memset(buffer, 0, bytes);
        return kDeviceError;
    }
    return kSuccess;
}

bool FilterWriteTransforms(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes)
{
    std::uint64_t skip = 0, run = 0;
    return blockSize == kSector && cipherRun(filter, lba, bytes / kSector, &skip, &run);
}

Status FilterBeforeWrite(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                         void* copy)
{
    if (filter.magic != kBlockFilterMagic || blockSize != kSector)
        return kSuccess;
    const std::uint64_t first = filter.partitionFirst + lba;
    const std::uint64_t last = first + bytes / kSector;
    if (filter.flightFirst < filter.flightEnd && first < filter.flightEnd && filter.flightFirst < last)
        return kWriteProtected;
    std::uint64_t skip = 0, run = 0;
    if (!cipherRun(filter, lba, bytes / kSector, &skip, &run))
        return kSuccess;
    auto* at = static_cast<std::uint8_t*>(copy) + skip * kSector;
    if (disk::XtsAesSectorTransformUnits(disk::kXtsEncrypt, first + skip, run, at, at, filter.key) != 0)
        return kDeviceError;
    return kSuccess;
}

} // namespace zxp::boot
