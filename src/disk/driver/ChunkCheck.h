#pragma once
// The fingerprint of a conversion chunk's ciphertext: per 512-byte unit the exclusive-or of its
// sixty-four little-endian 64-bit words, summed over the units. It is recorded before a chunk is
// written in place, so that after an interruption every prefix of the chunk can be tested for
// "written up to here" in one pass; a sum of per-unit values lets each prefix be scored from two
// running totals. The ciphertext says nothing about the plaintext without the key.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zxp::fde {

inline std::uint64_t UnitCheck(const std::uint8_t* unit512)
{
    std::uint64_t fold = 0;
    for (std::size_t i = 0; i < 512; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, unit512 + i, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        fold ^= word;
    }
    return fold;
}

inline std::uint64_t ChunkCheck(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at + 512 <= bytes; at += 512)
        sum += UnitCheck(data + at);
    return sum;
}

} // namespace zxp::fde
