#pragma once
// Result codes of the enterprise client's protocol layer (facility 0x00B): failures 0xC00B...,
// warnings 0x800B..., information 0x400B...
#include <cstdint>

namespace zxp::enterprise {

inline constexpr std::uint32_t kEsOk = 0;
inline constexpr std::uint32_t kEsFailed = 0xC00B0001;        // the public-key operation failed
inline constexpr std::uint32_t kEsNoCertificate = 0xC00B0008; // no usable server certificate
inline constexpr std::uint32_t kEsTooLong = 0xC00B000C;       // a fixed field cannot hold the value
inline constexpr std::uint32_t kEsNoMemory = 0xC00B000D;
inline constexpr std::uint32_t kEsPostponed = 0x800B0006; // ZXP_ERROR_ZXPLOY2_POSTPONED
inline constexpr std::uint32_t kEsNoRandom = 0xC00B0001;  // the random source failed
inline constexpr std::uint32_t kEsBadEnrolmentCode = 0xC0140002;

} // namespace zxp::enterprise
