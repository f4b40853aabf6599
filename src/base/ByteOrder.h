#pragma once
// Fields of on-disk and on-wire records, read and written whatever the host's byte order and the
// field's alignment. Header-only and freestanding (no C library, no Qt, no platform layer), because
// the pre-boot manager compiles the disk formats that use it. A field is copied whole and turned
// only on a host of the other byte order, so even unoptimised builds read a field in one move.
//
// Records are little-endian unless their format says otherwise; the big-endian forms serve the few
// network formats (NBD) and the big-endian counters some formats carry.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zxp {

namespace byteorder_detail {

template <typename T> constexpr T swap(T v) noexcept
{
    if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <typename T, std::endian Order> inline T load(const void* p) noexcept
{
    T v;
    __builtin_memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native != Order)
        v = swap(v);
    return v;
}

template <typename T, std::endian Order> inline void store(void* p, T v) noexcept
{
    if constexpr (std::endian::native != Order)
        v = swap(v);
    __builtin_memcpy(p, &v, sizeof v);
}

} // namespace byteorder_detail

inline std::uint16_t loadLe16(const void* p) noexcept
{
    return byteorder_detail::load<std::uint16_t, std::endian::little>(p);
}
inline std::uint32_t loadLe32(const void* p) noexcept
{
    return byteorder_detail::load<std::uint32_t, std::endian::little>(p);
}
inline std::uint64_t loadLe64(const void* p) noexcept
{
    return byteorder_detail::load<std::uint64_t, std::endian::little>(p);
}
inline void storeLe16(void* p, std::uint16_t v) noexcept
{
    byteorder_detail::store<std::uint16_t, std::endian::little>(p, v);
}
inline void storeLe32(void* p, std::uint32_t v) noexcept
{
    byteorder_detail::store<std::uint32_t, std::endian::little>(p, v);
}
inline void storeLe64(void* p, std::uint64_t v) noexcept
{
    byteorder_detail::store<std::uint64_t, std::endian::little>(p, v);
}

inline std::uint16_t loadBe16(const void* p) noexcept
{
    return byteorder_detail::load<std::uint16_t, std::endian::big>(p);
}
inline std::uint32_t loadBe32(const void* p) noexcept
{
    return byteorder_detail::load<std::uint32_t, std::endian::big>(p);
}
inline std::uint64_t loadBe64(const void* p) noexcept
{
    return byteorder_detail::load<std::uint64_t, std::endian::big>(p);
}
inline void storeBe16(void* p, std::uint16_t v) noexcept
{
    byteorder_detail::store<std::uint16_t, std::endian::big>(p, v);
}
inline void storeBe32(void* p, std::uint32_t v) noexcept
{
    byteorder_detail::store<std::uint32_t, std::endian::big>(p, v);
}
inline void storeBe64(void* p, std::uint64_t v) noexcept
{
    byteorder_detail::store<std::uint64_t, std::endian::big>(p, v);
}

} // namespace zxp
