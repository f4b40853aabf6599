#pragma once
// The full-disk tools' append-only diagnostic log: what an unattended step did, for a support
// engineer to read afterwards. One writer serves the three tools that keep such a log; they differ
// only in the options below. Callers hand it no secrets: nothing here is wiped.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"
#include "platform/sys/UniqueFd.h"

namespace zxp::common {

enum class DiagLogBuild
{
    ProgressIndicator, // lines carry the local date and time; text while closed is dropped
    BootLoaderAdmin,   // no prefix; text while closed goes to the debugger output (standard error)
    // Writes what the progress indicator's build writes, but a run that writes nothing leaves an
    // existing log as it was: its separator is put down with the run's first line.
    Standalone,
};

struct DiagLogOptions
{
    DiagLogBuild build = DiagLogBuild::ProgressIndicator;
    // The local time of a line's prefix and of the time-stamp line; unset, the system's clock.
    // Nothing: the time cannot be told (the prefix is empty).
    std::function<std::optional<std::tm>()> localTime;
    // Where the boot loader administration build sends text while the log is closed; unset,
    // standard error.
    std::function<void(std::string_view)> debugOutput;
};

// Formatted text longer than this many characters is replaced by kInvalidBufferLine.
inline constexpr std::size_t kMaxDiagText = 1023;
inline constexpr char16_t kInvalidBufferLine[] = u"<<< INVALID BUFFER >>> [StringCchVPrintf Failed]\n";
inline constexpr std::size_t kSeparatorWidth = 80;

class DiagLogFile
{
public:
    explicit DiagLogFile(DiagLogOptions options = {});
    ~DiagLogFile();
    DiagLogFile(const DiagLogFile&) = delete;
    DiagLogFile& operator=(const DiagLogFile&) = delete;

    // Opens or creates (0644) the log and appends to it; an existing log gets a separator line
    // first. Only a regular file is written: a symbolic link, a pipe or a device in its place is
    // refused (FALSE), so a log in a folder others can reach cannot be turned against the writer.
    win::BOOL Open(const char16_t* path);
    // One entry: "\n" ends each line as "\r\n"; the callers end their texts themselves. A null text
    // or a closed log answers TRUE and writes nothing (see DiagLogBuild for what goes elsewhere).
    win::BOOL WriteLine(const char16_t* text);
    win::BOOL Printf(const char16_t* format, ...);
    win::BOOL WriteSeparator(char16_t character);
    // "dd.mm.yyyy hh:mm.ss" and a line end.
    win::BOOL WriteTimeStamp();
    // 16 bytes a line: the offset, the bytes in hexadecimal, then as characters ('.' when not
    // printable).
    win::BOOL WriteHexDump(const void* data, std::size_t size);
    void Close();

    bool isOpen() const { return m_file.valid(); }
    const std::u16string& path() const { return m_path; }

private:
    win::BOOL writeEntry(std::u16string_view text);
    std::string timePrefix() const;
    std::optional<std::tm> now() const;

    DiagLogOptions m_options;
    platform::UniqueFd m_file;
    std::u16string m_path;
    bool m_separatorOwed = false;
};

} // namespace zxp::common
