#include "formats/disk/ChunkInFlight.h"

namespace zxp::disk {

std::int64_t FindWrittenPrefix(bool encrypting, std::uint32_t units, std::uint32_t unitsPerSector, std::uint64_t check,
                               ChunkUnitChecks unitChecks, void* context)
{
    if (unitsPerSector == 0 || unitChecks == nullptr)
        return -1;
    // The disk's ciphertext-form check with nothing written, then unit by unit moved into the
    // written prefix. Sectors the conversion never transforms score the same either way, so the
    // largest matching prefix wins.
    std::uint64_t before = 0, after = 0;
    for (std::uint32_t i = 0; i < units; ++i) {
        std::uint64_t asRead = 0, asCipher = 0;
        if (!unitChecks(context, i, &asRead, &asCipher))
            return -1;
        after += encrypting ? asCipher : asRead;
    }
    std::int64_t reached = -1;
    for (std::uint32_t k = 0;; ++k) {
        if (k % unitsPerSector == 0 && before + after == check)
            reached = k;
        if (k == units)
            break;
        std::uint64_t asRead = 0, asCipher = 0;
        if (!unitChecks(context, k, &asRead, &asCipher))
            return -1;
        before += encrypting ? asRead : asCipher;
        after -= encrypting ? asCipher : asRead;
    }
    return reached;
}

} // namespace zxp::disk
