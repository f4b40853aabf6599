/*
 * Implements the parts of the two header records that need more than a plain load or store: the
 * magic, the header scramble, the time field, the random filler with its key-check marker, and the
 * mapping between token and stored algorithm numbers. The methods work in place on the record's
 * own byte array, so no separate packing step follows.
 */
#include "file-api/EncFormat.h"

#include "file-api/Scramble.h"
#include "platform/sys/Random.h"

#include <algorithm>
#include <cerrno>

namespace zxp::maf {

bool EncryptedFileOuterHeader::magicMatches() const
{
    return std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin() + kMagicAt);
}

void EncryptedFileOuterHeader::setMagic()
{
    std::copy(kFileMagic.begin(), kFileMagic.end(), bytes.begin() + kMagicAt);
}

void EncryptedFileOuterHeader::scramble()
{
    headerScramble(std::span(bytes).subspan(kOuterPlainBytes));
}

void EncryptedFileOuterHeader::unscramble()
{
    headerUnscramble(std::span(bytes).subspan(kOuterPlainBytes));
}

win::SYSTEMTIME ZxpEncHeader::time() const
{
    return platform::systemTimeFromBytes(std::span(bytes).subspan<kTimeAt, 16>());
}

void ZxpEncHeader::setTime(const win::SYSTEMTIME& t)
{
    const auto b = platform::systemTimeBytes(t);
    std::copy(b.begin(), b.end(), bytes.begin() + kTimeAt);
}

bool fillRandomFields(ZxpEncHeader& header)
{
    if (!platform::fillRandom(header.keyCheck()))
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!platform::fillRandom(header.filler(i)))
            return false;
    // The marker goes in after the random fill, which would otherwise overwrite it. The other 16
    // bytes of the block stay random.
    for (std::size_t i = 0; i < kKeyCheckPositions.size(); ++i)
        header.keyCheck()[kKeyCheckPositions[i]] = kKeyCheckMarker[i];
    return true;
}

bool keyCheckMarkerMatches(std::span<const std::uint8_t, kDigestSize> transformedBlock)
{
    std::uint8_t diff = 0;
    // Differences gather in diff with no early exit, so the time taken does not tell which marker
    // byte was wrong.
    for (std::size_t i = 0; i < kKeyCheckPositions.size(); ++i)
        diff |= static_cast<std::uint8_t>(transformedBlock[kKeyCheckPositions[i]] ^ kKeyCheckMarker[i]);
    return diff == 0;
}

std::uint32_t ConvertApiAlgoType(std::uint32_t apiAlgorithm)
{
    switch (apiAlgorithm) {
    case 1:
        return 3;
    case 2:
        return 5;
    case 3:
        return 9;
    default:
        return 0;
    }
}

std::uint32_t ConvertAlgoTypeToApi(std::uint32_t storedAlgorithm)
{
    switch (storedAlgorithm) {
    case 3:
        return 1;
    case 5:
        return 2;
    case 9:
        return 3;
    // The passphrase value 11 ends here too: it names no token algorithm and gives 0.
    default:
        return 0;
    }
}

} // namespace zxp::maf
