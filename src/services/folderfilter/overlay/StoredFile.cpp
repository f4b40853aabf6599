/*
 * Turns a StoredHeader into the 64 bytes at the start of a stored file and back again. Both
 * directions use the storedoff offsets, the same magic and the same CRC helper, so what the
 * encoder writes is accepted by the decoder as long as the algorithm is 1 to 3. No file is touched
 * here.
 */
#include "services/folderfilter/overlay/StoredFile.h"

#include "base/ByteOrder.h"

#include <algorithm>

#include <zlib.h>

namespace zxp::folderfilter::overlay {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'X', 'F', '1'};

// The length is the CRC field's own offset, 60, so the sum never covers itself. The caller must
// supply at least that many bytes.
std::uint32_t crcOf(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(::crc32(0L, bytes, static_cast<uInt>(storedoff::crc)));
}

} // namespace

StoredHeaderBytes encodeStoredHeader(const StoredHeader& header)
{
    StoredHeaderBytes b{};
    std::copy(kMagic.begin(), kMagic.end(), b.begin() + storedoff::magic);
    storeLe16(b.data() + storedoff::version, kStoredVersion);
    storeLe16(b.data() + storedoff::headerLength, static_cast<std::uint16_t>(kStoredHeaderSize));
    storeLe32(b.data() + storedoff::keyId, header.keyId);
    storeLe16(b.data() + storedoff::subId, header.subId);
    b[storedoff::algorithm] = header.algorithm;
    std::copy(header.iv.begin(), header.iv.end(), b.begin() + storedoff::iv);
    // Has to stay last: a field stored after the sum is taken would make decodeStoredHeader refuse
    // the header.
    storeLe32(b.data() + storedoff::crc, crcOf(b.data()));
    return b;
}

std::optional<StoredHeader> decodeStoredHeader(std::span<const std::uint8_t> bytes)
{
    // Checked first because the loads below read at fixed offsets up to byte 63.
    if (bytes.size() < kStoredHeaderSize)
        return std::nullopt;
    const std::uint8_t* b = bytes.data();
    if (!std::equal(kMagic.begin(), kMagic.end(), b + storedoff::magic) ||
        loadLe16(b + storedoff::version) != kStoredVersion ||
        loadLe16(b + storedoff::headerLength) != kStoredHeaderSize || loadLe32(b + storedoff::crc) != crcOf(b))
        return std::nullopt;
    StoredHeader h;
    h.keyId = loadLe32(b + storedoff::keyId);
    h.subId = loadLe16(b + storedoff::subId);
    h.algorithm = b[storedoff::algorithm];
    // The zeros begin right after the IV, at 16 + 20 = 36, and run to byte 59.
    if (h.algorithm < 1 || h.algorithm > 3 || b[storedoff::algorithm + 1] != 0 ||
        std::any_of(b + storedoff::iv + kStoredIvSize, b + storedoff::crc, [](std::uint8_t v) { return v != 0; }))
        return std::nullopt;
    std::copy(b + storedoff::iv, b + storedoff::iv + kStoredIvSize, h.iv.begin());
    return h;
}

} // namespace zxp::folderfilter::overlay
