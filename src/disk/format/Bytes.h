#pragma once
// Byte-order helpers and a wipe that the optimiser cannot drop. Everything here is header-only and
// freestanding, because the pre-boot manager links this code without a C library of its own.
#include <cstddef>
#include <cstdint>

namespace zxp::disk {

inline std::uint16_t loadLe16(const void* p) noexcept
{
    auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t loadLe32(const void* p) noexcept
{
    auto* b = static_cast<const std::uint8_t*>(p);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

inline std::uint64_t loadLe64(const void* p) noexcept
{
    auto* b = static_cast<const std::uint8_t*>(p);
    return std::uint64_t(loadLe32(b)) | (std::uint64_t(loadLe32(b + 4)) << 32);
}

inline std::uint32_t loadBe32(const void* p) noexcept
{
    auto* b = static_cast<const std::uint8_t*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
}

inline void storeLe16(void* p, std::uint16_t v) noexcept
{
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void storeLe32(void* p, std::uint32_t v) noexcept
{
    auto* b = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void storeLe64(void* p, std::uint64_t v) noexcept
{
    storeLe32(p, static_cast<std::uint32_t>(v));
    storeLe32(static_cast<std::uint8_t*>(p) + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void storeBe32(void* p, std::uint32_t v) noexcept
{
    auto* b = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

inline void copyBytes(void* dst, const void* src, std::size_t n) noexcept
{
    if (n != 0)
        __builtin_memcpy(dst, src, n);
}

inline void zeroBytes(void* dst, std::size_t n) noexcept
{
    if (n != 0)
        __builtin_memset(dst, 0, n);
}

// Key material, digests and plaintext are cleared with this before their memory goes out of scope;
// the empty asm tells the compiler the cleared bytes are still read, so the stores stay.
inline void wipeBytes(void* p, std::size_t n) noexcept
{
    if (p == nullptr || n == 0)
        return;
    __builtin_memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Both ranges are always read in full so that the time taken says nothing about where they differ.
inline bool equalConstantTime(const void* a, const void* b, std::size_t n) noexcept
{
    auto* x = static_cast<const std::uint8_t*>(a);
    auto* y = static_cast<const std::uint8_t*>(b);
    std::uint8_t d = 0;
    for (std::size_t i = 0; i < n; ++i)
        d = static_cast<std::uint8_t>(d | (x[i] ^ y[i]));
    return d == 0;
}

} // namespace zxp::disk
