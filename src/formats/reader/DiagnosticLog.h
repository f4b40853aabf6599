#pragma once
// The reader's diagnostic log for support cases: off unless the user turns it on, then every line
// goes, with the local time and the thread id in front, to standard error (the "debugger"), to a
// UTF-16LE file on the drive, or to both. Any thread may log; each message lands whole.
// Callers never hand it passwords, keys or file contents.
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zxp::roam {

struct LogTime
{
    int day = 1, month = 1, year = 1970, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// "(dd/mm/yyyy hh:mm:ss.mmm) [TID:xxxxxxxx] "
std::string LogPrefix(const LogTime& time, std::uint32_t threadId);

// One message made into log lines: CR LF becomes LF, empty lines are dropped, every line gets the
// prefix; a message that ended with a line feed keeps one, one that did not gets none.
std::string FormatLogLines(std::string_view message, std::string_view prefix);

// UTF-8 text as the file holds it: LF becomes CR LF, characters become UTF-16LE units (a byte that
// is not UTF-8 becomes U+FFFD).
std::string ToUtf16LeCrLf(std::string_view text);

class DiagnosticLog
{
public:
    bool IsOn() const;
    void SetDebugOutput(bool on);
    // Creates the file anew (0600, never through a link) with its byte-order mark; false leaves file
    // output off.
    [[nodiscard]] bool OpenFile(const std::string& path);
    void CloseFile();

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    ~DiagnosticLog() { CloseFile(); }

private:
    void Write(const std::string& lines);

    mutable std::mutex m_lock;
    bool m_debug = false;
    int m_fd = -1;
};

// The program's one log.
DiagnosticLog& AppLog();

// "<PRETTY_NAME of os-release> (kernel <release>), 64-bit", for the start-up lines.
std::string GetOsDisplayName();

// The running kernel's version as the start-up lines give it: the first three numbers of its
// release ("6.8.12-arch1" → 6.8.12); there are no service packs, so those stay 0.
struct OsVersion
{
    unsigned major = 0, minor = 0, build = 0;
    unsigned servicePackMajor = 0, servicePackMinor = 0;
};
// The numbers of a kernel release text; missing ones are 0. False when it starts with no number.
bool ParseKernelRelease(std::string_view release, OsVersion& version);
bool GetOsVersion(OsVersion& version);

} // namespace zxp::roam
