#pragma once
// Starting the suite's programs and handing documents and web addresses to the desktop. Programs are
// named as the system always named them ("zxploy2.exe"); one table maps those names to the programs in
// the install folder, and nothing outside that table is started. No shell is involved: arguments reach
// the program exactly as given.
#include "platform/WinError.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::platform {

// Our program name (the file in the install folder) for a Windows program file name, compared without
// regard to case; nullopt for a name that is not one of the suite's programs.
std::optional<std::string_view> suiteProgramName(std::string_view windowsName);
std::optional<std::string_view> suiteProgramName(std::u16string_view windowsName);

// Splits a parameter text the way the programs' own start-up code splits its command line: blanks and
// tabs separate arguments; double quotes group; inside quotes "" is one quote character; 2n backslashes
// before a quote give n backslashes and the quote groups, 2n+1 give n backslashes and a literal quote;
// other backslashes are kept as they are.
std::vector<std::u16string> splitParameters(std::u16string_view parameters);

// A started child. Unless waited for to the end, it is reaped in the background when this object goes,
// so a program that is only started never lingers as a zombie.
class StartedProcess
{
public:
    StartedProcess() = default;
    ~StartedProcess();
    StartedProcess(StartedProcess&& other) noexcept;
    StartedProcess& operator=(StartedProcess&& other) noexcept;
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    bool valid() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Waits for the end (nullopt: without limit). ERROR_SUCCESS and the exit code (128 + signal number for
    // a program ended by a signal) once it has ended; ERROR_WAIT_TIMEOUT while it still runs; may be called
    // again after a time-out. ERROR_INVALID_HANDLE without a child.
    [[nodiscard]] win::LSTATUS wait(std::optional<std::chrono::milliseconds> timeout, int* exitCode = nullptr);

private:
    friend struct ProcessLauncher;
    void release() noexcept;

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_ended = false;
    int m_exitCode = 0;
};

struct StartOptions
{
    // Folder the program starts in; the caller's current folder when empty.
    std::optional<std::filesystem::path> workingDir;
    // A descriptor of this process that becomes the program's standard input (and stays open here);
    // the program's own standard input when empty. A private channel to a child goes this way.
    std::optional<int> standardInput;
    // The folder the suite's program is taken from, where a machine setting names another one than
    // the install folder (which is used when empty). The name still has to be one of the table's.
    std::optional<std::filesystem::path> programFolder;
};

// Starts a suite program from the install folder (or options.programFolder) with these arguments and
// returns at once. Results: ERROR_INVALID_NAME for a name outside the table, ERROR_FILE_NOT_FOUND when
// the program is not installed, ERROR_ACCESS_DENIED when it may not be run. With `process`, the caller may wait for it.
[[nodiscard]] win::LSTATUS startProgram(std::string_view windowsName, std::span<const std::string> args,
                                        const StartOptions& options = {}, StartedProcess* process = nullptr);
// The same with the system's parameter text (split by splitParameters); empty text, no arguments.
[[nodiscard]] win::LSTATUS startProgram(std::u16string_view windowsName, std::u16string_view parameters,
                                        const StartOptions& options = {}, StartedProcess* process = nullptr);
// A whole command line as the system builds it: the program (optionally in double quotes, optionally with
// the install folder before it) and then its parameters. A program in another folder is refused with
// ERROR_PATH_NOT_FOUND.
[[nodiscard]] win::LSTATUS startCommandLine(std::u16string_view commandLine, const StartOptions& options = {},
                                            StartedProcess* process = nullptr);

// Opens an existing file or folder with the desktop's handler (xdg-open). ERROR_FILE_NOT_FOUND when it
// does not exist. With `process`, the caller may wait for xdg-open's own answer.
[[nodiscard]] win::LSTATUS openDocument(const std::filesystem::path& path, StartedProcess* process = nullptr);
// Starts an application of the desktop (one the user chose for a document) with this argument vector
// and returns at once; a first word without a slash is looked for on PATH, as the desktop does.
// ERROR_INVALID_PARAMETER for an empty vector.
[[nodiscard]] win::LSTATUS startDesktopApplication(std::span<const std::string> argv,
                                                   StartedProcess* process = nullptr);
// Opens a web or mail address with the desktop's handler. Only http and https addresses with a host and
// mailto addresses are passed on; any other scheme, blanks, control characters or malformed text give
// ERROR_INVALID_PARAMETER.
[[nodiscard]] win::LSTATUS openAddress(std::string_view address, StartedProcess* process = nullptr);
[[nodiscard]] win::LSTATUS openAddress(std::u16string_view address, StartedProcess* process = nullptr);
bool isOpenableAddress(std::string_view address);

// Runs a tool of the system (found in /usr/bin, /usr/local/bin or /bin, never through PATH) with these
// arguments and its output discarded, and waits for it. Its exit code; -1 when it is not installed or
// cannot be started. For the desktop's helper tools, whose absence leaves our own work done.
int runSystemTool(std::string_view program, std::span<const std::string> args);

// The value the shell's open call would have given for a result: above 32 on success, else its error
// value (2 file not found, 3 path not found, 5 access denied, 8 out of memory, 31 anything else).
std::intptr_t shellInstanceValue(win::LSTATUS status);

} // namespace zxp::platform
