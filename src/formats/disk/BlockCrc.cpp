/*
 * Computes, stores and checks the check word of a metadata block through a byte-wise table built
 * at compile time, with storing and checking sharing one computation so that they cover the same
 * bytes.
 */
#include "formats/disk/BlockCrc.h"

#include "formats/disk/Bytes.h"

namespace zxp::disk {

namespace {

struct CrcTable
{
    std::uint32_t t[256];
};

constexpr CrcTable makeTable()
{
    CrcTable table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table.t[i] = c;
    }
    return table;
}

constexpr CrcTable kCrc = makeTable();

} // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length)
{
    auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i)
        crc = kCrc.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t ZxpBlockCrc32Compute(const std::uint8_t* block512)
{
    const std::uint8_t zero[4] = {};
    // Four zero bytes stand in for the stored word, 508 + 4 = 512, so the result is the same
    // before and after ZxpBlockCrc32 writes it.
    const std::uint32_t crc = Crc32Update(0xFFFFFFFFu, block512, kBlockCrcOffset);
    return Crc32Update(crc, zero, sizeof zero);
}

std::uint32_t ZxpBlockCrc32(std::uint8_t* block512)
{
    const std::uint32_t crc = ZxpBlockCrc32Compute(block512);
    storeLe32(block512 + kBlockCrcOffset, crc);
    return crc;
}

bool ZxpBlockCrc32Valid(const std::uint8_t* block512)
{
    return loadLe32(block512 + kBlockCrcOffset) == ZxpBlockCrc32Compute(block512);
}

} // namespace zxp::disk
