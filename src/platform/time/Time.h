#pragma once
// Calendar time and tick counts in the shapes the system's records and settings hold them: SYSTEMTIME
// (eight 16-bit fields) in record headers, FILETIME (100-ns units since 1601-01-01 UTC) in settings and
// file times, and a millisecond tick count for seeds and intervals.
#include "platform/WinTypes.h"

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace zxp::win {

// Field order and widths are those of the records that store it; the year is the full year (e.g. 2024),
// month 1-12, day of week 0 (Sunday) to 6.
struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;

    friend bool operator==(const SYSTEMTIME&, const SYSTEMTIME&) = default;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (or local time, for a "local file time").
struct FILETIME
{
    std::uint64_t ticks = 0;

    constexpr DWORD low() const { return static_cast<DWORD>(ticks & 0xFFFFFFFFu); }
    constexpr DWORD high() const { return static_cast<DWORD>(ticks >> 32); }
    static constexpr FILETIME fromParts(DWORD low, DWORD high)
    {
        return FILETIME{(static_cast<std::uint64_t>(high) << 32) | low};
    }

    friend constexpr auto operator<=>(const FILETIME&, const FILETIME&) = default;
};

// 1970-01-01 00:00:00 UTC as a FILETIME.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000ull;
inline constexpr std::uint64_t kFileTimeTicksPerMinute = 600'000'000ull;

// The day of week in the input is ignored; an invalid field (month 13, 30 February, second 60, ...) or a
// year outside 1601-30828 gives FALSE and leaves the output alone.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
// FALSE for values above 0x7FFFFFFFFFFFFFFF, which no calendar date maps to.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// UTC ↔ local by the time zone rules in force at that moment (summer time included).
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);
void GetSystemTimeAsFileTime(FILETIME* utc);

// Milliseconds since the machine started, counting suspended time, never going back. The 32-bit form
// wraps after 49.7 days as callers expect.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

} // namespace zxp::win

namespace zxp::platform {

using SystemClock = std::chrono::system_clock;

std::optional<win::FILETIME> toFileTime(const win::SYSTEMTIME& systemTime);
std::optional<win::SYSTEMTIME> toSystemTime(win::FILETIME fileTime);

// nullopt when the moment lies outside what the other side can hold.
std::optional<win::FILETIME> fileTimeFromTimePoint(SystemClock::time_point t);
std::optional<SystemClock::time_point> timePointFromFileTime(win::FILETIME fileTime);

std::optional<win::SYSTEMTIME> utcSystemTime(SystemClock::time_point t);
std::optional<SystemClock::time_point> timePointFromUtcSystemTime(const win::SYSTEMTIME& utc);
std::optional<win::SYSTEMTIME> localSystemTime(SystemClock::time_point t);
// A local time that the clock skips or repeats at a summer-time change is resolved by the C library's rules.
std::optional<SystemClock::time_point> timePointFromLocalSystemTime(const win::SYSTEMTIME& local);

// The 16 bytes a record holds: eight little-endian 16-bit fields in declaration order.
std::array<std::uint8_t, 16> systemTimeBytes(const win::SYSTEMTIME& systemTime);
win::SYSTEMTIME systemTimeFromBytes(std::span<const std::uint8_t, 16> bytes);
// The 8 bytes a record holds: the low 32 bits then the high 32 bits, little-endian, i.e. one u64 LE.
std::array<std::uint8_t, 8> fileTimeBytes(win::FILETIME fileTime);
win::FILETIME fileTimeFromBytes(std::span<const std::uint8_t, 8> bytes);

} // namespace zxp::platform
