/*
 * Builds colon-separated log lines and appends each one with its own open, write, fsync and close.
 * The constructor empties the file and writes START, the destructor writes STOP, and the entry
 * methods called in between put a line together and end in writeLine, which adds the CR LF. No
 * descriptor is held between calls, so writeLine needs nothing but m_path and creates the file
 * again if it has gone.
 */
#include "desktop/folder-wizard/TrailLog.h"

#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace zxp::folderwizard {

namespace {

std::string hex32(std::uint32_t status)
{
    // Eight digits and the terminating NUL: 0x1F gives 0000001F.
    char b[9];
    std::snprintf(b, sizeof b, "%08X", status);
    return b;
}

} // namespace

std::string cutText(std::string_view text, std::size_t limit)
{
    std::size_t bytes = 0;
    std::size_t characters = 0;
    while (bytes < text.size() && characters < limit) {
        std::size_t next = bytes + 1;
        // Bytes of the form 10xxxxxx continue a character, so they are taken together with their
        // lead byte: for 61 C3 A9 a limit of 1 keeps one byte and a limit of 2 keeps all three.
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
            ++next;
        bytes = next;
        ++characters;
    }
    return std::string(text.substr(0, bytes));
}

TrailLog::TrailLog(std::string name, std::filesystem::path path) : m_name(std::move(name)), m_path(std::move(path))
{
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    writeTimeLine("START");
}

TrailLog::~TrailLog()
{
    writeTimeLine("STOP");
}

void TrailLog::writeTimeLine(std::string_view subTag)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    writeEntry("INFO", subTag, 0, std::string_view(text));
}

void TrailLog::writeEntry(std::string_view tag, std::string_view subTag, std::uint32_t status,
                          std::optional<std::string_view> text)
{
    std::string line = std::string(tag) + ":" + std::string(subTag) + ":" + hex32(status);
    // An empty text still adds the colon; only an absent one leaves it out.
    if (text)
        line += ":" + std::string(*text);
    writeLine(line);
}

void TrailLog::writeFormattedEntry(std::string_view tag, std::string_view subTag, std::uint32_t status,
                                   std::optional<std::string_view> text)
{
    std::string line = std::string(tag) + ":" + std::string(subTag) + "::" + hex32(status) + ":";
    if (text)
        line += cutText(*text, kTrailTextLimit);
    writeLine(line);
}

void TrailLog::writeHexDump(std::string_view tag, std::string_view subTag, std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (std::uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    // Goes through writeEntry, so a long dump is not cut at kTrailTextLimit.
    writeEntry(tag, subTag, 0, text);
}

void TrailLog::writeLine(const std::string& line)
{
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string bytes = line + "\r\n";
    (void)!::write(fd, bytes.data(), bytes.size());
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace zxp::folderwizard
