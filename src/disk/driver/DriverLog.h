#pragma once
// The driver's log: one line per message appended to \SystemRoot\zxp_fde.log, written only while
// the driver context exists, a boot disk is known and option bit 0x4 is set.
#include <string>

#include "devices/kernel/NtStatus.h"

namespace zxp::fde {

// Messages are at most 511 characters; a longer one is not written (0x80000005).
kernel::NTSTATUS ZxpFdeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line as it goes to the file: "DD-MM-YYYY hh:mm:ss  message" with a CR LF ending.
std::string formatLogLine(const char* message, int day, int month, int year, int hour, int minute, int second);

} // namespace zxp::fde
