#pragma once
// Small helpers the archive application's pages and panes share: a path split into its parts, a
// memory-mapped view of a whole file, and the texts shown for byte counts, times and long paths.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace zxp::archive {

// A path as folder (with its trailing separator), file name without extension and extension with
// its dot. There are no drives here, so the drive is always empty.
class PathParts
{
public:
    explicit PathParts(std::string_view path);
    const std::string& drive() const { return m_drive; }
    const std::string& folder() const { return m_folder; }
    std::string directory() const { return m_drive + m_folder; }
    const std::string& fileName() const { return m_name; }
    const std::string& extension() const { return m_extension; }
    std::string nameWithExtension() const { return m_name + m_extension; }

private:
    std::string m_drive, m_folder, m_name, m_extension;
};

// A whole file mapped for reading, or for reading and writing (changes reach the file at close).
// A file that cannot be opened or mapped leaves the view closed; close() is safe to repeat.
class MappedFileView
{
public:
    MappedFileView(const std::filesystem::path& path, bool writable);
    ~MappedFileView();
    MappedFileView(const MappedFileView&) = delete;
    MappedFileView& operator=(const MappedFileView&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    std::uint8_t* data() const { return m_view; }
    std::uint32_t size() const { return m_size; } // the low 32 bits, as the pages show it
    void close();

private:
    int m_fd = -1;
    std::uint8_t* m_view = nullptr;
    std::size_t m_mapped = 0;
    std::uint32_t m_size = 0;
};

// "0 bytes", "1 byte", "1.0 KB", "1.00 MB"; the long form adds "(n bytes)". MB is the largest unit.
std::string formatByteSize(std::uint32_t bytes, bool longForm);

// The short date and the time in the user's locale, "date, time" (the pages) or "date time" (the
// member list, with `separator` " ").
std::string formatLocalDateTime(const std::tm& local, const char* separator = ", ");
// A member's stored MS-DOS date and time (already local time) as formatLocalDateTime gives it;
// empty for no date or a date that names no day.
std::string formatDosDateTime(std::uint16_t date, std::uint16_t time, const char* separator = ", ");

// Shortens a path to at most `maxLength` characters for a narrow label: the volume part (a first
// folder, or a network server and share), "\..." (with `separator`), and as many of the last
// folders and the file name as fit; only the file name (or nothing) when even that does not fit.
void abbreviatePath(std::string& path, std::size_t maxLength, bool keepName, char separator = '/');

} // namespace zxp::archive
