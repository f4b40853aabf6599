/*
 * Converts between calendar fields, FILETIME ticks and the system clock's time points, with UTC
 * and local forms, and puts both Windows structures into little-endian bytes. FILETIME is the hub:
 * other conversions go to ticks first and from there to the target, and a failed step passes an
 * empty optional on. Local time comes from the C library's zone rules, applied as a shift in whole
 * seconds so that the fraction of a second survives. The functions in zxp::win wrap these for
 * callers that expect pointers and a BOOL.
 */
#include "platform/time/Time.h"

#include <ctime>
#include <limits>

#include "base/ByteOrder.h"

namespace zxp::platform {
namespace {

using namespace std::chrono;
using win::FILETIME;
using win::SYSTEMTIME;

// FILETIME ticks are 100 ns.
using FileTicks = duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Half of the unsigned range, so any accepted tick count also fits a signed 64-bit integer for the
// subtractions below.
constexpr std::uint64_t kMaxFileTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// 1601-01-01 as days since 1970-01-01.
constexpr sys_days kFileTimeEpoch = sys_days{year{1601} / January / 1};

bool validCalendar(const SYSTEMTIME& st)
{
    if (st.wYear < 1601 || st.wYear > 30828 || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
        st.wMilliseconds > 999)
        return false;
    // The day is checked against its month and the leap years, so 29 February 2023 is refused.
    // wDayOfWeek is not looked at.
    const year_month_day ymd{year{st.wYear}, month{st.wMonth}, day{st.wDay}};
    return ymd.ok();
}

// Both directions work on FILETIME ticks counted from 1601 so that the full range stays in 64 bits.
std::optional<FILETIME> ticksFromCalendar(const SYSTEMTIME& st)
{
    if (!validCalendar(st))
        return std::nullopt;
    const sys_days date{year{st.wYear} / month{st.wMonth} / day{st.wDay}};
    const auto days = (date - kFileTimeEpoch).count();
    // 1970-01-01 is 134,774 days after the epoch, which gives 11,644,473,600,000 ms. Widening the
    // day count first keeps the products in 64 bits.
    const auto ms = ((static_cast<std::int64_t>(days) * 24 + st.wHour) * 60 + st.wMinute) * 60'000 +
                    static_cast<std::int64_t>(st.wSecond) * 1000 + st.wMilliseconds;
    // Year 30828 passes the calendar test but runs past the largest FILETIME in mid-September.
    if (ms < 0 || static_cast<std::uint64_t>(ms) > kMaxFileTime / 10'000)
        return std::nullopt;
    return FILETIME{static_cast<std::uint64_t>(ms) * 10'000};
}

std::optional<SYSTEMTIME> calendarFromTicks(FILETIME ft)
{
    if (ft.ticks > kMaxFileTime)
        return std::nullopt;
    // Ticks below a millisecond are dropped, as SYSTEMTIME cannot hold them: 12,345 ticks become 1
    // ms.
    const std::uint64_t totalMs = ft.ticks / 10'000;
    const std::uint64_t msPerDay = 86'400'000;
    const auto dayCount = static_cast<std::int64_t>(totalMs / msPerDay);
    std::uint64_t rest = totalMs % msPerDay;
    const sys_days date = kFileTimeEpoch + duration<std::int64_t, days::period>{dayCount};
    const year_month_day ymd{date};
    SYSTEMTIME st{};
    st.wYear = static_cast<win::WORD>(static_cast<int>(ymd.year()));
    st.wMonth = static_cast<win::WORD>(static_cast<unsigned>(ymd.month()));
    st.wDay = static_cast<win::WORD>(static_cast<unsigned>(ymd.day()));
    // Worked out from the date, with Sunday as 0.
    st.wDayOfWeek = static_cast<win::WORD>(weekday{date}.c_encoding());
    // Each division takes one field and the remainder goes on: 3,723,004 ms give 1 hour, 2
    // minutes, 3 seconds and 4 ms.
    st.wHour = static_cast<win::WORD>(rest / 3'600'000);
    rest %= 3'600'000;
    st.wMinute = static_cast<win::WORD>(rest / 60'000);
    rest %= 60'000;
    st.wSecond = static_cast<win::WORD>(rest / 1000);
    st.wMilliseconds = static_cast<win::WORD>(rest % 1000);
    return st;
}

constexpr std::int64_t kUnixEpoch = static_cast<std::int64_t>(win::kFileTimeUnixEpoch);

// Seconds since 1970, rounded towards minus infinity, of a valid FILETIME.
std::int64_t unixSeconds(FILETIME ft)
{
    const std::int64_t rel = static_cast<std::int64_t>(ft.ticks) - kUnixEpoch;
    // Plain division would round towards zero. One tick before 1970 gives -(10,000,000 /
    // 10,000,000) = -1, and 10,000,001 ticks before give -2.
    return rel >= 0 ? rel / 10'000'000 : -((-rel + 9'999'999) / 10'000'000);
}

// Moves a FILETIME by whole seconds, or returns nothing if the result would lie before 1601 or
// above the signed maximum. Callers must have checked ft against kMaxFileTime, since it is cast to
// signed here.
std::optional<FILETIME> shifted(FILETIME ft, std::int64_t seconds)
{
    const std::int64_t delta = seconds * 10'000'000;
    const auto v = static_cast<std::int64_t>(ft.ticks);
    // Both tests are made before the addition, because signed overflow would be undefined. Zero
    // ticks moved by -3600 seconds fail the second one.
    if ((delta > 0 && v > std::numeric_limits<std::int64_t>::max() - delta) || (delta < 0 && v < -delta))
        return std::nullopt;
    return FILETIME{static_cast<std::uint64_t>(v + delta)};
}

// The C library's time zone state is re-read on every conversion so that a changed TZ takes effect, as
// a changed zone does for a running program on the system it came from.
std::optional<FILETIME> utcToLocal(FILETIME utc)
{
    if (utc.ticks > kMaxFileTime)
        return std::nullopt;
    ::tzset();
    const auto t = static_cast<std::time_t>(unixSeconds(utc));
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return std::nullopt;
    // tm_gmtoff is the offset in seconds east of UTC at that moment, daylight saving included.
    return shifted(utc, tm.tm_gmtoff);
}

std::optional<FILETIME> localToUtc(FILETIME local)
{
    // Splitting into fields also refuses ticks above kMaxFileTime, which the signed arithmetic
    // below relies on.
    const auto st = calendarFromTicks(local);
    if (!st)
        return std::nullopt;
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = st->wYear - 1900;
    tm.tm_mon = st->wMonth - 1;
    tm.tm_mday = st->wDay;
    tm.tm_hour = st->wHour;
    tm.tm_min = st->wMinute;
    tm.tm_sec = st->wSecond;
    // A negative value lets mktime decide whether daylight saving applies at that time.
    tm.tm_isdst = -1;
    // -1 is also a valid answer (one second before 1970); a successful call always sets the weekday.
    tm.tm_wday = -1;
    const std::time_t t = ::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday < 0)
        return std::nullopt;
    // mktime worked in whole seconds; the wall-clock distance it found is the zone's offset then.
    const std::int64_t localSeconds = unixSeconds(local);
    return shifted(local, static_cast<std::int64_t>(t) - localSeconds);
}

} // namespace

std::optional<FILETIME> toFileTime(const SYSTEMTIME& systemTime)
{
    return ticksFromCalendar(systemTime);
}

std::optional<SYSTEMTIME> toSystemTime(FILETIME fileTime)
{
    return calendarFromTicks(fileTime);
}

std::optional<FILETIME> fileTimeFromTimePoint(SystemClock::time_point t)
{
    // floor keeps a moment before 1970 on its own tick instead of rounding it towards 1970.
    const std::int64_t ticks = floor<FileTicks>(t.time_since_epoch()).count();
    // Here ticks count from 1970. The lower bound is 1601, and the upper one keeps the sum below
    // from overflowing.
    if (ticks < -kUnixEpoch || ticks > std::numeric_limits<std::int64_t>::max() - kUnixEpoch)
        return std::nullopt;
    return FILETIME{static_cast<std::uint64_t>(kUnixEpoch + ticks)};
}

std::optional<SystemClock::time_point> timePointFromFileTime(FILETIME fileTime)
{
    if (fileTime.ticks > kMaxFileTime)
        return std::nullopt;
    // The clock's range (about 1678-2262 with nanosecond ticks) is narrower than FILETIME's.
    const std::int64_t rel = static_cast<std::int64_t>(fileTime.ticks) - kUnixEpoch;
    // The clock's limits are converted to 100 ns ticks rather than rel to the clock's unit, as
    // that conversion could overflow before it was checked.
    if (rel > duration_cast<FileTicks>(SystemClock::duration::max()).count() ||
        rel < duration_cast<FileTicks>(SystemClock::duration::min()).count())
        return std::nullopt;
    return SystemClock::time_point{duration_cast<SystemClock::duration>(FileTicks{rel})};
}

std::optional<SYSTEMTIME> utcSystemTime(SystemClock::time_point t)
{
    const auto ft = fileTimeFromTimePoint(t);
    return ft ? toSystemTime(*ft) : std::nullopt;
}

std::optional<SystemClock::time_point> timePointFromUtcSystemTime(const SYSTEMTIME& utc)
{
    const auto ft = toFileTime(utc);
    return ft ? timePointFromFileTime(*ft) : std::nullopt;
}

std::optional<SYSTEMTIME> localSystemTime(SystemClock::time_point t)
{
    // The shift to local time is made on ticks, and only then split into fields, so a change of
    // day, month or year needs no handling of its own.
    const auto utc = fileTimeFromTimePoint(t);
    const auto local = utc ? utcToLocal(*utc) : std::nullopt;
    return local ? toSystemTime(*local) : std::nullopt;
}

std::optional<SystemClock::time_point> timePointFromLocalSystemTime(const SYSTEMTIME& local)
{
    const auto lft = toFileTime(local);
    // toFileTime has already refused impossible fields, so mktime is not left to normalise a date
    // such as 31 April.
    const auto utc = lft ? localToUtc(*lft) : std::nullopt;
    return utc ? timePointFromFileTime(*utc) : std::nullopt;
}

std::array<std::uint8_t, 16> systemTimeBytes(const SYSTEMTIME& st)
{
    // The weekday stands between month and day. This order is the byte layout, and
    // systemTimeFromBytes must read it back the same way.
    const win::WORD fields[8] = {st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
                                 st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i)
        storeLe16(out.data() + 2 * i, fields[i]);
    return out;
}

SYSTEMTIME systemTimeFromBytes(std::span<const std::uint8_t, 16> b)
{
    auto w = [&](std::size_t i) { return static_cast<win::WORD>(loadLe16(b.data() + 2 * i)); };
    // Filled by position and not validated; impossible fields are refused only when the value is
    // converted with toFileTime.
    return SYSTEMTIME{w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7)};
}

std::array<std::uint8_t, 8> fileTimeBytes(FILETIME ft)
{
    std::array<std::uint8_t, 8> out{};
    storeLe64(out.data(), ft.ticks);
    return out;
}

FILETIME fileTimeFromBytes(std::span<const std::uint8_t, 8> b)
{
    return FILETIME{loadLe64(b.data())};
}

} // namespace zxp::platform

namespace zxp::win {

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime)
{
    if (systemTime == nullptr || fileTime == nullptr)
        return 0;
    // The output is written only on success, so a caller's structure keeps its old contents when 0
    // is returned.
    const auto ft = platform::toFileTime(*systemTime);
    if (!ft)
        return 0;
    *fileTime = *ft;
    return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    if (fileTime == nullptr || systemTime == nullptr)
        return 0;
    const auto st = platform::toSystemTime(*fileTime);
    if (!st)
        return 0;
    *systemTime = *st;
    return 1;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (utc == nullptr || local == nullptr)
        return 0;
    // The offset is the one valid at the converted moment, not the one in force now.
    const auto v = platform::utcToLocal(*utc);
    if (!v)
        return 0;
    *local = *v;
    return 1;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc)
{
    if (local == nullptr || utc == nullptr)
        return 0;
    const auto v = platform::localToUtc(*local);
    if (!v)
        return 0;
    *utc = *v;
    return 1;
}

void GetSystemTimeAsFileTime(FILETIME* utc)
{
    if (utc != nullptr)
        *utc = platform::fileTimeFromTimePoint(platform::SystemClock::now()).value_or(FILETIME{});
}

void GetSystemTime(SYSTEMTIME* utc)
{
    if (utc != nullptr)
        *utc = platform::utcSystemTime(platform::SystemClock::now()).value_or(SYSTEMTIME{});
}

void GetLocalTime(SYSTEMTIME* local)
{
    if (local != nullptr)
        *local = platform::localSystemTime(platform::SystemClock::now()).value_or(SYSTEMTIME{});
}

ULONGLONG GetTickCount64()
{
    // Boot time rather than the plain monotonic clock: the count goes on while the machine sleeps.
    timespec ts{};
    // ts starts at zero, so if both clocks fail the result is 0.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication to keep it in 64 bits: 5 s and 250,000,000 ns give
    // 5250.
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000u;
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count starts again from 0 after about 49.7 days. Unsigned
    // subtraction of two values still gives the right interval across one wrap.
    return static_cast<DWORD>(GetTickCount64());
}

} // namespace zxp::win
