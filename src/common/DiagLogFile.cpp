/*
 * Writes diagnostic text to an append-only file as UTF-8 with CR LF line ends. Open obtains a
 * checked descriptor and either writes the separator for an existing log or marks it as owed. The
 * public write methods all end in writeEntry, which adds the time prefix, puts down an owed
 * separator first and decides what happens to text while the log is closed. The build option
 * steers the prefix, the separator's timing and the closed case.
 */
#include "common/DiagLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/text/Text.h"
#include "platform/text/WideFormat.h"

namespace zxp::common {
namespace {

// The file as one descriptor that is a regular file, or nothing. O_NONBLOCK keeps a pipe put in the
// log's place from stalling the open; it is dropped once the file is known to be a file.
platform::UniqueFd openRegular(const char* path, int flags, bool& created)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_DSYNC has
    // each write wait until its data is on the disk, so entries already written outlast a crash of
    // the machine.
    constexpr int kCommon = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_DSYNC;
    // O_EXCL lets this open succeed only if it made the file, which is how the caller learns
    // whether older entries may exist. Only EEXIST leads to the second open, which never creates.
    platform::UniqueFd fd(::open(path, kCommon | O_CREAT | O_EXCL | flags, 0644));
    created = fd.valid();
    if (!fd.valid() && errno == EEXIST)
        fd.reset(::open(path, kCommon | flags));
    if (!fd.valid())
        return fd;
    struct stat st
    {};
    // The check runs on the open descriptor, not the path, so it holds for the very file that will
    // be written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return platform::UniqueFd();
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return platform::UniqueFd();
    return fd;
}

bool writeAll(int fd, std::string_view bytes)
{
    // O_APPEND puts the whole entry at the end in one write; a short write is finished, not retried
    // from the start.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal that arrives before any byte is written is no failure; the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, as retrying without progress could loop forever.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string withCrLf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        // A '\r' already in the text is kept, so callers should end lines with "\n" alone; "\r\n"
        // would come out as "\r\r\n".
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

} // namespace

DiagLogFile::DiagLogFile(DiagLogOptions options) : m_options(std::move(options)) {}

DiagLogFile::~DiagLogFile() = default;

win::BOOL DiagLogFile::Open(const char16_t* path)
{
    if (path == nullptr)
        return FALSE;
    // Stored before anything can fail, so path() names the last path tried, even when isOpen() is
    // false.
    m_path = path;
    Close();
    const auto narrow = platform::toUtf8(m_path);
    if (!narrow || narrow->empty())
        return FALSE;
    bool created = false;
    m_file = openRegular(narrow->c_str(), 0, created);
    if (!m_file.valid())
        return FALSE;
    if (!created) {
        // A standalone run only notes the debt here; writeEntry pays it with the first entry.
        if (m_options.build == DiagLogBuild::Standalone)
            m_separatorOwed = true;
        else
            WriteSeparator(u'-');
    }
    return TRUE;
}

void DiagLogFile::Close()
{
    m_file.reset();
    // A separator still owed belongs to the file being closed and must not reach the next one
    // opened.
    m_separatorOwed = false;
}

std::optional<std::tm> DiagLogFile::now() const
{
    if (m_options.localTime)
        return m_options.localTime();
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    if (t == static_cast<std::time_t>(-1) || ::localtime_r(&t, &local) == nullptr)
        return std::nullopt;
    return local;
}

std::string DiagLogFile::timePrefix() const
{
    if (m_options.build == DiagLogBuild::BootLoaderAdmin)
        return {};
    const auto local = now();
    if (!local)
        return {};
    char buffer[128];
    // The locale's own date form is the point of this prefix, two-digit years included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%x %X : ", &*local);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text does not fit, which gives an empty prefix rather than a cut
    // one.
    return std::string(buffer, n);
}

win::BOOL DiagLogFile::writeEntry(std::u16string_view text)
{
    // Text the current code page cannot hold becomes '?' rather than losing the line; the log's
    // code page here is UTF-8, which holds everything but a broken surrogate.
    const std::string narrow = platform::toUtf8Lossy(text);
    if (!m_file.valid()) {
        if (m_options.build == DiagLogBuild::BootLoaderAdmin) {
            if (m_options.debugOutput)
                m_options.debugOutput(narrow);
            else
                std::fwrite(narrow.data(), 1, narrow.size(), stderr);
        }
        return TRUE;
    }
    if (m_separatorOwed) {
        // Cleared before the write, so a separator that fails is not tried again with the next
        // entry.
        m_separatorOwed = false;
        // Matches what WriteSeparator(u'-') produces: prefix, 80 dashes, line end. It is written
        // directly and therefore carries its own "\r\n".
        const std::string separator = timePrefix() + std::string(kSeparatorWidth, '-') + "\r\n";
        if (!writeAll(m_file.get(), separator))
            return FALSE;
    }
    // Prefix and text are joined first so that they go out in one write. An entry of several lines
    // gets the prefix only on its first.
    return writeAll(m_file.get(), timePrefix() + withCrLf(narrow)) ? TRUE : FALSE;
}

win::BOOL DiagLogFile::WriteLine(const char16_t* text)
{
    if (text == nullptr)
        return TRUE;
    return writeEntry(text);
}

win::BOOL DiagLogFile::Printf(const char16_t* format, ...)
{
    if (format == nullptr)
        return writeEntry(kInvalidBufferLine);
    va_list args;
    va_start(args, format);
    const std::u16string text = platform::vformatWide(format, args);
    va_end(args);
    // Text that is too long is replaced as a whole, not cut: 1023 characters still pass, 1024 do
    // not.
    return writeEntry(text.size() > kMaxDiagText ? std::u16string_view(kInvalidBufferLine) : std::u16string_view(text));
}

win::BOOL DiagLogFile::WriteSeparator(char16_t character)
{
    std::u16string line(kSeparatorWidth, character);
    line += u'\n';
    return writeEntry(line);
}

win::BOOL DiagLogFile::WriteTimeStamp()
{
    const auto local = now();
    if (!local)
        return FALSE;
    // tm_mon counts from 0 and tm_year from 1900, so 11 and 100 print as 12 and 2000. The line
    // goes through writeEntry and so gets the build's usual prefix as well.
    return Printf(u"%02d.%02d.%04d %02d:%02d.%02d%s", local->tm_mday, local->tm_mon + 1, local->tm_year + 1900,
                  local->tm_hour, local->tm_min, local->tm_sec, u"\n");
}

win::BOOL DiagLogFile::WriteHexDump(const void* data, std::size_t size)
{
    // Null with size 0 is accepted; it writes nothing and answers TRUE.
    if (data == nullptr && size != 0)
        return FALSE;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    win::BOOL result = TRUE;
    for (std::size_t line = 0; line < size; line += 16) {
        // For 20 bytes the lines start at 0 and 16 and hold 16 and 4 bytes; the second is padded
        // with 12 times three blanks.
        const std::size_t count = size - line < 16 ? size - line : 16;
        // 80 bytes are enough: a 64-bit offset takes at most 16 digits plus 2, the byte columns
        // take 48, and the terminator makes 67.
        char buffer[16 * 4 + 16];
        int n = std::snprintf(buffer, sizeof buffer, "%08zx: ", line);
        for (std::size_t i = 0; i < 16; ++i) {
            // A short last line keeps the character column where the full lines have it.
            if (i < count)
                n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "%02X ", bytes[line + i]);
            else
                n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "   ");
        }
        std::u16string text(buffer, buffer + n);
        text += u' ';
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t b = bytes[line + i];
            text += b >= 0x20 && b < 0x7F ? static_cast<char16_t>(b) : u'.';
        }
        text += u'\n';
        // A failed line does not stop the dump; the remaining lines are still tried and the result
        // reports the failure.
        if (!writeEntry(text))
            result = FALSE;
    }
    return result;
}

} // namespace zxp::common
