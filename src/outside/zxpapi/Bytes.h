/*
 * Splits integers into single bytes by shifting and joins them again, so a put and the matching
 * get give back the same value; no length is checked, so the pointer must have 2, 4 or 8 bytes
 * behind it.
 */
#pragma once
// Little-endian reads and writes of records, whatever the host's byte order or alignment.
#include <cstddef>
#include <cstdint>

namespace zxp::zxpapi::bytes {

inline void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void putU64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t getU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t getU32(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    // Begins at the highest byte and moves what is gathered up by eight bits each round: 78 56 34
    // 12 reads as 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t getU64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace zxp::zxpapi::bytes
