#pragma once
// The removable-media access-control filter's device and its control codes (device type 0x22,
// buffered). The optical media program tells it when burning starts and when it ends (no input, no
// output); the drive detector marks optical drives excluded or not by their driver key (a
// zero-terminated UTF-16 string, no output). Callers ignore every answer.
#include <cstdint>

namespace zxp::folderfilter {

inline constexpr const char* kAccessControlDeviceName = "ZxpACFlt_Device";
inline constexpr std::uint32_t IOCTL_ZXPACFLT_PROGRAM_START = 0x220004;
inline constexpr std::uint32_t IOCTL_ZXPACFLT_PROGRAM_END = 0x220008;
inline constexpr std::uint32_t IOCTL_ZXPACFLT_OPTICAL_EXCLUDED = 0x22000C;
inline constexpr std::uint32_t IOCTL_ZXPACFLT_OPTICAL_NOT_EXCLUDED = 0x220010;

} // namespace zxp::folderfilter
