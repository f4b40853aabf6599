#pragma once
// The pre-boot manager's boot log as the driver host keeps it after a Safe Start: a header with
// its own signature and up to 799 entries of 32 bytes, decoded for the report.
#include <json/value.h>

#include <cstdint>
#include <span>

namespace zxp::sysinfo {

inline constexpr std::uint32_t kBootLogMark = 0xFFFFFFFFu;
inline constexpr std::uint32_t kBootLogSignature = 0xFE1B99E2u;
inline constexpr std::size_t kBootLogHeader = 32;
inline constexpr std::size_t kBootLogEntry = 32;
inline constexpr std::size_t kBootLogEntries = 799;

// Writes Data[i] below `safeStart` for every used entry the bytes hold whole (a slot of zeros is
// unused and reads null; a type-0 entry the manager wrote is kept); false (and nothing written) when
// the header is cut or does not carry the log's mark and signature.
bool decodeBootLog(std::span<const std::uint8_t> log, Json::Value& safeStart);

} // namespace zxp::sysinfo
