#pragma once
// Results of the system information report (facility 0x02C, shared with the disk model).
#include <cstdint>

namespace zxp::sysinfo {

inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kDeviceListFailed = 0xC02C0001; // the USB devices could not be listed
inline constexpr std::uint32_t kNoRecord = 0xC02C0002;         // nothing to release
inline constexpr std::uint32_t kReportNotBuilt = 0xC02C0003;   // a section broke off the report
inline constexpr std::uint32_t kNoMemory = 0xC02C0004;
inline constexpr std::uint32_t kFdeNotActive = 0xC02C0001; // the pre-boot users are not there to list

// Section flags.
inline constexpr std::uint32_t kProduct = 0x001;
inline constexpr std::uint32_t kEnterprise = 0x002;
inline constexpr std::uint32_t kDisks = 0x004;
inline constexpr std::uint32_t kSmbios = 0x008;
inline constexpr std::uint32_t kFullDisk = 0x020;
inline constexpr std::uint32_t kActiveToken = 0x080;
inline constexpr std::uint32_t kFdeUsers = 0x100;
inline constexpr std::uint32_t kEbda = 0x200;
inline constexpr std::uint32_t kCompatibility = 0x400;

// Format flags.
inline constexpr std::uint32_t kCompress = 0x04;
inline constexpr std::uint32_t kBase64 = 0x08;
inline constexpr std::uint32_t kIndented = 0x20;
inline constexpr std::uint32_t kStyle3 = 0x80;

} // namespace zxp::sysinfo
