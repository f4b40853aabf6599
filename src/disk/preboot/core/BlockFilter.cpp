/*
 * Finds out which 512-byte sectors of a block request hold ciphertext and transforms just those.
 * Blocks of the handle are turned into absolute sectors, and nextChange cuts them into runs on
 * which isCipher has a single answer, so that a run needs one cipher call. Reads are decrypted
 * after the fact; for writes, FilterWriteTransforms tells whether a copy is needed and
 * FilterBeforeWrite encrypts it or refuses the write.
 */
#include "disk/preboot/core/BlockFilter.h"

namespace zxp::boot {

namespace {

constexpr std::uint32_t kSector = 512;

bool active(const BlockFilter& f)
{
    return f.magic == kBlockFilterMagic && f.key != nullptr;
}

bool hasFlight(const BlockFilter& f)
{
    return f.flightFirst < f.flightEnd;
}

bool isCipher(const BlockFilter& f, std::uint64_t sector)
{
    // The chunk in flight overrides the recorded range. For [100, 200) split at 150, encrypting
    // makes 100 to 149 ciphertext and 150 to 199 plaintext; decrypting swaps them.
    if (hasFlight(f) && sector >= f.flightFirst && sector < f.flightEnd)
        return f.flightEncrypting ? sector < f.flightSplit : sector >= f.flightSplit;
    return sector >= f.ciphertextStart && sector < f.ciphertextEnd;
}

// The first sector after `sector` (below `limit`) where the answer of isCipher may change.
std::uint64_t nextChange(const BlockFilter& f, std::uint64_t sector, std::uint64_t limit)
{
    const std::uint64_t bounds[5] = {f.ciphertextStart, f.ciphertextEnd, f.flightFirst, f.flightSplit, f.flightEnd};
    // The bounds come in no fixed order, so the nearest one above `sector` is picked. As long as
    // `limit` is above `sector`, the result is too, which keeps the callers' loops moving.
    std::uint64_t next = limit;
    for (const std::uint64_t b : bounds)
        if (b > sector && b < next)
            next = b;
    return next;
}

// Transforms every run of ciphertext blocks among [lba, lba + count) of the handle in place.
int transformRuns(const BlockFilter& f, int direction, std::uint64_t lba, std::uint64_t count, std::uint8_t* data)
{
    const std::uint64_t first = f.partitionFirst + lba;
    if (first < f.partitionFirst || first + count < first) // wrapped
        return 0;
    const std::uint64_t last = first + count;
    for (std::uint64_t at = first; at < last;) {
        const std::uint64_t next = nextChange(f, at, last);
        // The cipher gets the absolute sector number, while the data offset counts from the
        // request's first sector: three sectors in, it is byte 1536.
        if (isCipher(f, at) && disk::XtsAesSectorTransformUnits(direction, at, next - at, data + (at - first) * kSector,
                                                                data + (at - first) * kSector, f.key) != 0)
            return -1;
        at = next;
    }
    return 0;
}

bool anyCipher(const BlockFilter& f, std::uint64_t lba, std::uint64_t count)
{
    const std::uint64_t first = f.partitionFirst + lba;
    if (first < f.partitionFirst || first + count < first)
        return false;
    for (std::uint64_t at = first; at < first + count; at = nextChange(f, at, first + count))
        if (isCipher(f, at))
            return true;
    return false;
}

} // namespace

Status FilterAfterRead(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                       void* buffer)
{
    if (blockSize != kSector || !active(filter))
        return kSuccess;
    if (transformRuns(filter, disk::kXtsDecrypt, lba, bytes / kSector, static_cast<std::uint8_t*>(buffer)) != 0) {
        __builtin_memset(buffer, 0, bytes);
        return kDeviceError;
    }
    return kSuccess;
}

bool FilterWriteTransforms(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes)
{
    return blockSize == kSector && active(filter) && anyCipher(filter, lba, bytes / kSector);
}

Status FilterBeforeWrite(const BlockFilter& filter, std::uint32_t blockSize, std::uint64_t lba, std::size_t bytes,
                         void* copy)
{
    // The key is left out of this test on purpose of the checks below, which must still refuse
    // writes when it is null.
    if (filter.magic != kBlockFilterMagic || blockSize != kSector)
        return kSuccess;
    const std::uint64_t first = filter.partitionFirst + lba;
    const std::uint64_t last = first + bytes / kSector;
    // One shared sector is enough to refuse the whole write, with or without a key: for a chunk
    // [100, 200), a write to 95 to 100 fails and one to 95 to 99 passes.
    if (hasFlight(filter) && first < filter.flightEnd && filter.flightFirst < last)
        return kWriteProtected;
    // Without the key (wiped at the hand-over to the system) a write would put plaintext among
    // ciphertext.
    if (filter.key == nullptr)
        return anyCipher(filter, lba, bytes / kSector) ? kWriteProtected : kSuccess;
    if (transformRuns(filter, disk::kXtsEncrypt, lba, bytes / kSector, static_cast<std::uint8_t*>(copy)) != 0)
        return kDeviceError;
    return kSuccess;
}

} // namespace zxp::boot
