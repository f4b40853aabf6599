/*
 * Formats the updater's log lines and hands them to the configured writer, and produces clock
 * texts: the local time and date, and an elapsed time measured on a steady clock.
 */
#include "updater/core/Host.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zxp::updater {

void UpdaterLog::line(const char* format, ...)
{
    if (!m_enabled)
        return;
    // One line at a time reaches the writer. The lock is not recursive, so a writer must not call
    // line() itself: it would deadlock.
    std::lock_guard lock(m_lock);
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (m_writer)
        m_writer(buffer);
}

namespace {

std::tm localNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return parts;
}

} // namespace

std::string LogTime()
{
    const std::tm t = localNow();
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d.%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string LogDate()
{
    const std::tm t = localNow();
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    return text;
}

std::uint64_t TickMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string ElapsedText(std::uint64_t startMs)
{
    // startMs must come from TickMs(). Tenths are cut, not rounded: 2390 ms gives "2.3 seconds".
    const std::uint64_t elapsed = TickMs() - startMs;
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d seconds", static_cast<int>(elapsed / 1000),
                  static_cast<int>((elapsed % 1000) / 100));
    return text;
}

} // namespace zxp::updater
