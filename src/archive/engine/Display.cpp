/*
 * Turns paths, byte counts and dates into display text, and gives access to a file's bytes through
 * a shared mapping. The text functions keep no state between calls; the DOS date function unpacks
 * its two words into a std::tm and passes it to the locale formatter, so both produce the same
 * style. The mapped view owns a descriptor and a mapping, and a failure after opening goes through
 * close(), which the destructor also calls.
 */
#include "archive/engine/Display.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive {

PathParts::PathParts(std::string_view path)
{
    // "/a.d/b.tar.gz" gives "/a.d/", "b.tar" and ".gz": the dot is sought only after the last
    // slash, so a dotted folder never supplies the extension.
    const std::size_t slash = path.rfind('/');
    const std::size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
    m_folder = std::string(path.substr(0, nameAt));
    const std::string_view name = path.substr(nameAt);
    const std::size_t dot = name.rfind('.');
    // A name that is only an extension ("." files) keeps it as its extension, as the run-time splitter does.
    m_name = std::string(name.substr(0, dot == std::string_view::npos ? name.size() : dot));
    m_extension = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

MappedFileView::MappedFileView(const std::filesystem::path& path, bool writable)
{
    m_fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0)
        return;
    struct stat st
    {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return;
    }
    m_size = static_cast<std::uint32_t>(st.st_size);
    // Keeps the full length beside the 32-bit m_size, since munmap needs the real one: a 5 GiB
    // file reports 1 GiB but maps whole.
    m_mapped = static_cast<std::size_t>(st.st_size);
    if (m_mapped == 0)
        return; // nothing to map; an open, empty view
    void* view = ::mmap(nullptr, m_mapped, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m_fd, 0);
    if (view == MAP_FAILED) {
        m_mapped = 0;
        close();
        return;
    }
    m_view = static_cast<std::uint8_t*>(view);
}

MappedFileView::~MappedFileView()
{
    close();
}

void MappedFileView::close()
{
    // Each half is guarded and reset on its own, so an empty file (descriptor but no mapping) and
    // a repeated call both work.
    if (m_view != nullptr) {
        ::msync(m_view, m_mapped, MS_SYNC);
        ::munmap(m_view, m_mapped);
        m_view = nullptr;
        m_mapped = 0;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = 0;
}

std::string formatByteSize(std::uint32_t bytes, bool longForm)
{
    // Single precision on purpose: the texts are those the pages have always shown.
    float x = static_cast<float>(bytes);
    const char* unit = x == 1.0f ? "byte" : "bytes";
    int decimals = 0;
    // The comparison is strict: 1024 stays "1024 bytes", 1025 becomes "1.0 KB", and 1048576 shows
    // as "1024.0 KB".
    if (x > 1024.0f) {
        x /= 1024.0f;
        unit = "KB";
        decimals = 1;
    }
    if (x > 1024.0f) {
        x /= 1024.0f;
        unit = "MB";
        decimals = 2;
    }
    char text[96];
    if (longForm)
        std::snprintf(text, sizeof text, "%.*f %s (%u byte%s)", decimals, static_cast<double>(x), unit, bytes,
                      bytes == 1 ? "" : "s");
    else
        std::snprintf(text, sizeof text, "%.*f %s", decimals, static_cast<double>(x), unit);
    return text;
}

std::string formatLocalDateTime(const std::tm& local, const char* separator)
{
    char date[64], time[64];
    // The locale's own short date is what is wanted, two-digit year and all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const std::size_t dateLength = std::strftime(date, sizeof date, "%x", &local);
#pragma GCC diagnostic pop
    // On a zero return strftime leaves the buffer's contents unspecified, so date must not be read
    // here.
    if (dateLength == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
        return text;
    }
    if (std::strftime(time, sizeof time, "%X", &local) == 0)
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(date) + separator + time;
}

std::string formatDosDateTime(std::uint16_t date, std::uint16_t time, const char* separator)
{
    if (date == 0)
        return {};
    std::tm local{};
    // tm_year counts from 1900 and the DOS year from 1980. Date 0x58CF holds 44, 6 and 15, which
    // is 15 June 2024; time 0x7BD4 holds 15, 30 and 20, which is 15:30:40, as seconds are stored
    // halved.
    local.tm_year = 80 + (date >> 9);
    local.tm_mon = ((date >> 5) & 0xF) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_isdst = -1;
    if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday == 0)
        return {};
    return formatLocalDateTime(local, separator);
}

void abbreviatePath(std::string& path, std::size_t maxLength, bool keepName, char separator)
{
    const std::size_t length = path.size();
    if (maxLength >= length)
        return;
    const std::size_t last = path.rfind(separator);
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    if (maxLength < name.size()) {
        path = keepName ? name : std::string();
        return;
    }
    std::size_t at = 2;
    if (length >= 2 && path[0] == separator && path[1] == separator)
        at = path.find(separator, 2); // the end of the server name
    if (at != std::string::npos && length - name.size() > 3)
        at = path.find(separator, at + 1);
    // The 5 counts a separator, three dots and the separator before the name. Passing this test
    // guarantees that the loop below can reach a fitting length.
    if (at == std::string::npos || at >= length - name.size() || maxLength < at + 5 + name.size()) {
        path = name;
        return;
    }
    const std::string volume = path.substr(0, at);
    std::string_view rest = std::string_view(path).substr(at);
    // Drops leading folders one at a time. "/home/user/docs/file.txt" at 20 goes from 28 to 23 to
    // 18 characters, ending as "/home/.../file.txt".
    while (volume.size() + 4 + rest.size() > maxLength) {
        const std::size_t next = rest.find(separator, 1);
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next);
    }
    path = volume + separator + "..." + std::string(rest);
}

} // namespace zxp::archive
