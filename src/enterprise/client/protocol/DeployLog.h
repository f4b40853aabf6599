#pragma once
// The enterprise client's log file. Every line is UTF-8, prefixed with the local date and time
// ("%x %X : "), with each "\n" written as "\r\n". Lines go out with one write each on a file opened
// for appending and write-through, so lines of several threads interleave only whole.
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zxp::enterprise {

class CDeployLog
{
public:
    CDeployLog() = default;
    ~CDeployLog();
    CDeployLog(const CDeployLog&) = delete;
    CDeployLog& operator=(const CDeployLog&) = delete;

    // Opens (creating, mode 0600) without following a link; a file that existed gets a separator
    // line first. False for an empty path or a file that cannot be opened.
    bool Open(const std::filesystem::path& path);
    bool IsOpen() const { return m_fd >= 0; }
    const std::filesystem::path& Path() const { return m_path; }

    // 1 with nothing to write or no file; else whether the write succeeded.
    int WriteLine(std::u16string_view text);
    // Formats (UTF-16 printf forms) into at most 4095 characters; a longer message is replaced by
    // the "INVALID BUFFER" line. Returns 1.
    int Printf(const char16_t* format, ...);
    int VPrintf(const char16_t* format, va_list args);
    void WriteSeparator();

private:
    int m_fd = -1;
    std::filesystem::path m_path;
};

// The process's one log, set by the client at start-up; logging without one does nothing.
void setProcessLog(CDeployLog* log);
CDeployLog* processLog();
void LogPrintf(const char16_t* format, ...);

} // namespace zxp::enterprise
