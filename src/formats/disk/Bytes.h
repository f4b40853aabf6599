#pragma once
// Memory helpers and a wipe that the optimiser cannot drop, beside the record-field helpers of
// base/ByteOrder.h. Everything here is header-only and freestanding, because the pre-boot manager
// links this code without a C library of its own.
#include <cstddef>
#include <cstdint>

#include "base/ByteOrder.h"

namespace zxp::disk {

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
