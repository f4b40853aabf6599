#pragma once
// Facility 0x00C: the machine service's own answers.
#include "base/codes/Codes.h"

#include <array>

namespace zxp::codes::service {

using codes::Ok;

// The service's "no": the firmware is BIOS, full-disk encryption is in use, the disk is not in recovery.
inline constexpr std::uint32_t AnsweredNo = 0xC00C0001;
// The driver host did not answer the service's request.
inline constexpr std::uint32_t DriverRequestFailed = 0xC00C0003;

inline constexpr std::array kAll{AnsweredNo, DriverRequestFailed};

} // namespace zxp::codes::service
