#pragma once
// A helper program run as a separate process for cross-process tests: commands go to its stdin a
// line at a time, its answers and reports come back as lines on its stdout. It inherits the
// test's ZENTROX_* folders, so both sides meet in the same session.
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zxp::testing {

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // A program beside the test executable.
    bool start(const std::string& program, const std::vector<std::string>& args = {});

    // The next line of output without its line end; nullopt at end of output or after the timeout.
    // The timeout is generous on purpose: tests wait for events, not for speed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next line that starts with `prefix`; other lines are kept for later calls.
    std::optional<std::string> readLineStartingWith(const std::string& prefix,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool writeLine(const std::string& line);
    // Sends a command and returns its one-line answer.
    std::string ask(const std::string& command);

    void kill(int signal);
    // Exit code, or 128 + signal number; -1 when not started.
    int wait();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::deque<std::string> m_held;
};

} // namespace zxp::testing
