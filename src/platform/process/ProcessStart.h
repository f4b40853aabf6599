#pragma once
// Telling a process apart from a later one that got its number: the kernel's start time of the
// process, taken when a record is made and compared when the record is looked at again.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zxp::platform {

// The start time of the process (clock ticks after boot, field 22 of its stat line); nothing when
// there is no such process or it has ended and only waits to be reaped.
std::optional<std::uint64_t> processStartTicks(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Whether the process that had this start time still runs under its number.
bool processStillRuns(pid_t pid, std::uint64_t startTicks, const std::filesystem::path& procRoot = "/proc");

} // namespace zxp::platform
