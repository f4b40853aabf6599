/*
 * Turns printf-style messages into stamped lines for standard error, a UTF-16LE file, or both. A
 * message runs from Log through LogV, which formats it and takes the time, to FormatLogLines,
 * which splits it and adds the prefix, and then to Write, which converts the text for the file
 * alone. The output switch and the descriptor are shared under m_lock, which is not recursive, so
 * a method holding it must not call another that locks. The functions at the end describe the
 * running system and keep no state.
 */
#include "formats/reader/DiagnosticLog.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zxp::roam {

std::string LogPrefix(const LogTime& t, std::uint32_t threadId)
{
    char text[64];
    std::snprintf(text, sizeof text, "(%02d/%02d/%04d %02d:%02d:%02d.%03d) [TID:%08X] ", t.day, t.month, t.year, t.hour,
                  t.minute, t.second, t.millisecond, threadId);
    return text;
}

std::string FormatLogLines(std::string_view message, std::string_view prefix)
{
    std::string text;
    text.reserve(message.size() + 1);
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
            continue;
        text += message[i];
    }
    text += '\n';
    // The appended LF makes the last piece empty, so only a message that ended with its own line
    // feed keeps one after its last line.
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Trailing line feeds count as part of the last line: "a\n\n" gives one prefixed "a" with
        // one line feed, while "a\nb" gives "a" with a line feed and "b" without.
        const bool last = end + 1 >= text.size() || text.find_first_not_of('\n', end) == std::string::npos;
        if (end > start) {
            out.append(prefix);
            out.append(text, start, end - start);
            if (!last || message.ends_with('\n'))
                out += '\n';
        }
        start = end + 1;
    }
    return out;
}

std::string ToUtf16LeCrLf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2 + 8);
    auto unit = [&out](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::uint32_t c = p[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= n;
        if (ok && len > 1) {
            // Strips the length bits from the lead byte: for E2 82 AC the mask is 0x0F, leaving 2,
            // and the two continuation bytes bring it to 0x20AC.
            c &= 0x7F >> len;
            for (std::size_t k = 1; k < len; ++k) {
                ok = ok && (p[i + k] & 0xC0) == 0x80;
                c = (c << 6) | (p[i + k] & 0x3F);
            }
            // Smallest value allowed for each length, so that overlong forms are refused, as are
            // surrogates and values above 0x10FFFF.
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && c >= kMin[len] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        }
        if (!ok) {
            unit(0xFFFD);
            // Moves on by one byte, not by len, so a valid character right after a broken lead
            // byte is still decoded.
            ++i;
            continue;
        }
        i += len;
        if (c == '\n')
            unit('\r');
        if (c >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

bool DiagnosticLog::IsOn() const
{
    std::lock_guard lock(m_lock);
    return m_debug || m_fd >= 0;
}

void DiagnosticLog::SetDebugOutput(bool on)
{
    std::lock_guard lock(m_lock);
    m_debug = on;
}

bool DiagnosticLog::OpenFile(const std::string& path)
{
    // Must come before the lock below, because CloseFile takes m_lock itself.
    CloseFile();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    static constexpr char kBom[] = {'\xFF', '\xFE'};
    // The mark is written before m_fd is set, so no other thread can get a line in ahead of it.
    if (::write(fd, kBom, sizeof kBom) != static_cast<ssize_t>(sizeof kBom)) {
        ::close(fd);
        return false;
    }
    std::lock_guard lock(m_lock);
    m_fd = fd;
    return true;
}

void DiagnosticLog::CloseFile()
{
    std::lock_guard lock(m_lock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void DiagnosticLog::Log(const char* format, ...)
{
    if (!IsOn())
        return;
    va_list args;
    va_start(args, format);
    LogV(format, args);
    va_end(args);
}

void DiagnosticLog::LogV(const char* format, va_list args)
{
    // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size < 0)
        return;
    // One byte extra for the terminator vsnprintf writes; the resize then cuts it off.
    std::string message(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<std::size_t>(size));

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    const LogTime t{local.tm_mday,
                    local.tm_mon + 1,
                    local.tm_year + 1900,
                    local.tm_hour,
                    local.tm_min,
                    local.tm_sec,
                    static_cast<int>(now.tv_nsec / 1000000)};
    Write(FormatLogLines(message, LogPrefix(t, static_cast<std::uint32_t>(::syscall(SYS_gettid)))));
}

void DiagnosticLog::Write(const std::string& lines)
{
    if (lines.empty())
        return;
    // Held over both outputs, so lines of two threads do not mix within a message.
    std::lock_guard lock(m_lock);
    if (m_debug)
        std::fwrite(lines.data(), 1, lines.size(), stderr);
    if (m_fd >= 0) {
        const std::string bytes = ToUtf16LeCrLf(lines);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            // A short write goes on from where it stopped; an error gives up the rest of this
            // message but leaves the file open for the next.
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
}

DiagnosticLog& AppLog()
{
    static DiagnosticLog log;
    return log;
}

std::string GetOsDisplayName()
{
    std::string name;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.starts_with("PRETTY_NAME=")) {
            name = line.substr(12);
            // Quotes go only as a matching pair, so a lone quote stays in the name.
            if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
                name = name.substr(1, name.size() - 2);
        }
    }
    if (name.empty())
        name = "Linux";
    utsname uts{};
    if (::uname(&uts) == 0)
        name += std::string(" (kernel ") + uts.release + ")";
    return name + (sizeof(void*) == 8 ? ", 64-bit" : ", 32-bit");
}

bool ParseKernelRelease(std::string_view release, OsVersion& version)
{
    version = {};
    unsigned* parts[] = {&version.major, &version.minor, &version.build};
    std::size_t at = 0;
    for (std::size_t n = 0; n < 3; ++n) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Nine digits at most, so value stays within 999999999 and cannot overflow 32 bits.
        while (at < release.size() && release[at] >= '0' && release[at] <= '9' && digits < 9) {
            value = value * 10 + static_cast<unsigned>(release[at++] - '0');
            ++digits;
        }
        // Text without a first number fails, but "6.x" succeeds as 6.0.0.
        if (digits == 0)
            return n > 0;
        *parts[n] = value;
        if (at >= release.size() || release[at] != '.')
            return true;
        ++at;
    }
    return true;
}

bool GetOsVersion(OsVersion& version)
{
    utsname uts{};
    return ::uname(&uts) == 0 && ParseKernelRelease(uts.release, version);
}

} // namespace zxp::roam
