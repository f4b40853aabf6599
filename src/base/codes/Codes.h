#pragma once
// What every result code shares: 0 is success; bits 31-30 the severity, bit 29 marks a Windows error
// carried in the low bits, bits 27-16 the facility that raised it. The codes themselves live in one
// header per facility beside this one, each value under one name.
#include <cstdint>

namespace zxp::codes {

inline constexpr std::uint32_t Ok = 0;

inline constexpr std::uint32_t kWindowsErrorBit = 0x20000000;

constexpr std::uint32_t facilityOf(std::uint32_t code)
{
    return (code >> 16) & 0x0FFFu;
}

// A Windows error carried in a result code.
constexpr std::uint32_t fromWindowsError(std::uint32_t error)
{
    return error | kWindowsErrorBit;
}

// A Windows error in the failure form the system's safe string copy gives (0x8007xxxx).
constexpr std::uint32_t windowsFailure(std::uint32_t error)
{
    return 0x80070000u | (error & 0xFFFFu);
}

// How the error report classifies a code: a carried Windows error or severity bit 31 is an error.
constexpr bool isError(std::uint32_t code)
{
    return (code & kWindowsErrorBit) != 0 || (code & 0x80000000u) != 0;
}

} // namespace zxp::codes
