/*
 * Turns a printf-style call into one UTC-stamped line and appends it to the log file, which is
 * opened and closed again for each message. The logging call tests its conditions first, then
 * formats into a stack buffer, and only then resolves the path and touches the disk. A path that
 * does not resolve, a failed open and a failed write all return success; a message too long for
 * the buffer is the one case reported as an error.
 */
#include "disk/driver/DriverLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "devices/kernel/Sync.h"
#include "devices/kernel/System.h"
#include "disk/driver/Driver.h"

namespace zxp::fde {

using namespace kernel;

namespace {

constexpr std::size_t kMessageSize = 512;
constexpr std::size_t kLineSize = 1024;

} // namespace

std::string formatLogLine(const char* message, int day, int month, int year, int hour, int minute, int second)
{
    char line[kLineSize];
    std::string text(message);
    // Lines end in CR LF whether or not the message brought its own line feed.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    text += "\r\n";
    const int n = std::snprintf(line, sizeof(line), "%02d-%02d-%04d %02d:%02d:%02d  %s", day, month, year, hour, minute,
                                second, text.c_str());
    // Messages from ZxpFdeLog fit: 21 characters of stamp, at most 511 of text and 2 of line
    // ending make 534, below 1024. A longer text from a direct caller is replaced whole, not cut.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(line)) {
        std::snprintf(line, sizeof(line), "INVALID BUFFER : 0x%08X", static_cast<unsigned>(STATUS_BUFFER_OVERFLOW));
        return line;
    }
    return std::string(line, static_cast<std::size_t>(n));
}

NTSTATUS ZxpFdeLog(const char* format, ...)
{
    CZXPFDE_Driver* context = ZxpFdeContext();
    // The null test has to come first, because FindBootDisk takes the context by reference.
    if (context == nullptr || FindBootDisk(*context) == nullptr ||
        (ZxpFdeState().DriverOptions.load() & kOptionWriteLogFile) == 0)
        return STATUS_SUCCESS;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // vsnprintf returns the length without the terminator, so 511 characters still fit and 512 do
    // not.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(message)) {
        std::fprintf(stderr, "[%10s:%llx]: ", "zxpfde", static_cast<unsigned long long>(currentThreadId()));
        std::fprintf(stderr, "RtlStringCchVPrintfA failed to format message 0x%08X\n",
                     static_cast<unsigned>(STATUS_BUFFER_OVERFLOW));
        return STATUS_BUFFER_OVERFLOW;
    }
    const auto path = kernelPathToHost(u"\\SystemRoot\\zxp_fde.log");
    if (!path)
        return STATUS_SUCCESS;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // O_APPEND puts each write at the current end of the file, so concurrent callers do not
    // overwrite each other's lines. O_NOFOLLOW makes the open fail when the log's name is a
    // symbolic link.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return STATUS_SUCCESS; // a log that cannot be opened stays silent
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const std::string line =
        formatLogLine(message, utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return STATUS_SUCCESS;
}

} // namespace zxp::fde
