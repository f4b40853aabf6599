/*
 * Builds log lines in memory and appends them to a file descriptor. Formatted calls meet in
 * VPrintf, which checks the length before WriteLine adds the stamp and converts to UTF-8. The
 * process-wide pointer is stored but not owned, so whoever sets it must keep the log alive while
 * other threads may still use it.
 */
#include "enterprise/client/protocol/DeployLog.h"

#include "platform/text/Text.h"
#include "platform/text/WideFormat.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::enterprise {

namespace {

std::atomic<CDeployLog*> g_log{nullptr};

constexpr std::size_t kPrintfCapacity = 4096; // characters, terminator included

// The exclusive create comes first, so the open itself tells whether the file existed, with no gap
// between a check and the open.
int openLog(const std::filesystem::path& path, bool& existed)
{
    constexpr int kFlags = O_RDWR | O_APPEND | O_DSYNC | O_NOFOLLOW | O_CLOEXEC;
    existed = false;
    int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        existed = true;
        // O_NONBLOCK keeps the open from waiting on a special file, which the fstat check then
        // turns away.
        fd = ::open(path.c_str(), kFlags | O_NONBLOCK);
    }
    if (fd < 0)
        return -1;
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

CDeployLog::~CDeployLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CDeployLog::Open(const std::filesystem::path& path)
{
    if (path.empty())
        return false;
    m_path = path;
    bool existed = false;
    const int fd = openLog(path, existed);
    if (fd < 0)
        return false;
    // The old file is closed only once the new one is open, so a failed Open leaves the log
    // writing to the earlier file.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    if (existed)
        WriteSeparator();
    return true;
}

int CDeployLog::WriteLine(std::u16string_view text)
{
    if (m_fd < 0 || text.empty())
        return 1;
    char stamp[128] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The locale's own date form is the log's, two-digit year and all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%x %X : ", &local);
#pragma GCC diagnostic pop
    std::string line(stamp, n);
    for (char c : platform::toUtf8Lossy(text)) {
        if (c == '\n')
            line += '\r';
        line += c;
    }
    const ssize_t written = ::write(m_fd, line.data(), line.size());
    // A short write counts as a failure and is not continued; a second write could land behind
    // another thread's line.
    return written == static_cast<ssize_t>(line.size()) ? 1 : 0;
}

int CDeployLog::VPrintf(const char16_t* format, va_list args)
{
    if (format == nullptr)
        return 1;
    const std::u16string text = platform::vformatWide(format, args);
    // The size is counted in UTF-16 units before conversion: 4095 are written, 4096 give the fixed
    // line.
    if (text.size() >= kPrintfCapacity)
        WriteLine(u"<<< INVALID BUFFER : Buffer > 4096 Bytes >>>\n");
    else
        WriteLine(text);
    return 1;
}

int CDeployLog::Printf(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
    return 1;
}

void CDeployLog::WriteSeparator()
{
    WriteLine(std::u16string(80, u'-') + u"\n");
}

void setProcessLog(CDeployLog* log)
{
    g_log.store(log);
}

CDeployLog* processLog()
{
    return g_log.load();
}

void LogPrintf(const char16_t* format, ...)
{
    // Loaded once, so the null check and the call use the same pointer even if setProcessLog runs
    // in between.
    CDeployLog* log = g_log.load();
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    log->VPrintf(format, args);
    va_end(args);
}

} // namespace zxp::enterprise
