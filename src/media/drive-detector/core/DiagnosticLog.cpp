/*
 * Appends diagnostic lines to a file whose path and on/off switch sit in one shared, locked state.
 * Each message is built whole in memory, with indent, text and line end, and then written through
 * a freshly opened descriptor. SetDiagLogFile must have been given a path first; until then
 * messages are dropped.
 */
#include "media/drive-detector/core/DiagnosticLog.h"

#include <cstdarg>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys/UniqueFd.h"
#include "platform/text/WideFormat.h"

namespace zxp::rdd {

namespace {

struct LogState
{
    std::mutex lock;
    std::filesystem::path path;
    bool on = false;
};

LogState& state()
{
    static LogState s;
    return s;
}

// One counter per thread, so it needs no lock and one thread's nesting never indents another's
// lines.
thread_local int t_depth = 0;

// write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Low byte first: u'A' (0x0041) goes out as 41 00.
void putUnit(std::vector<std::uint8_t>& out, char16_t c)
{
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
}

} // namespace

void SetDiagLogFile(const std::filesystem::path& path)
{
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.path = path;
    s.on = !path.empty();
}

bool DiagLogOn()
{
    LogState& s = state();
    std::lock_guard guard(s.lock);
    return s.on;
}

void DiagPrint(std::u16string_view text)
{
    LogState& s = state();
    std::lock_guard guard(s.lock);
    if (!s.on)
        return;
    // Never through a link: the file may sit in a folder others can write.
    platform::UniqueFd fd(::open(s.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return;
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::vector<std::uint8_t> line;
    // Only an empty file gets the byte-order mark, so later runs append without a second one in
    // the middle.
    if (st.st_size == 0) {
        line.push_back(0xFF);
        line.push_back(0xFE);
    }
    for (int i = 0; i < t_depth; ++i)
        putUnit(line, u'\t');
    const std::u16string_view cut = text.substr(0, std::min(text.size(), kMaxDiagLine));
    for (char16_t c : cut)
        putUnit(line, c);
    putUnit(line, u'\r');
    putUnit(line, u'\n');
    (void)writeAll(fd.get(), line);
}

void DiagPrintf(const char16_t* format, ...)
{
    // Skips the formatting when logging is off. DiagLogOn has let go of the lock by the time
    // DiagPrint takes it, which matters because std::mutex cannot be locked twice by one thread.
    if (!DiagLogOn())
        return;
    va_list args;
    va_start(args, format);
    const std::u16string text = platform::vformatWide(format, args);
    va_end(args);
    DiagPrint(text);
}

void DiagEnter()
{
    ++t_depth;
}

void DiagLeave()
{
    // An unmatched leave stops at 0 instead of making the depth negative.
    if (t_depth > 0)
        --t_depth;
}

int DiagDepth()
{
    return t_depth;
}

void DiagWriteBanner()
{
    DiagPrint(u"");
    DiagPrint(u"------------------------------");
    DiagPrint(u" Zentrox+ RDD Diagnostics Log ");
    DiagPrint(u"------------------------------");
    DiagPrint(u"");
}

} // namespace zxp::rdd
