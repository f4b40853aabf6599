#pragma once
// Runs one of the built programs as a person would from a shell: its own arguments, an environment
// the test chooses, standard input from /dev/null or a file, and a time limit after which it is killed.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::testing {

struct ProgramRun
{
    int exitCode = -1; // when it exited
    int signal = 0;    // when a signal ended it (SIGKILL: the time limit)
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProgramOptions
{
    std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::string> set; // "NAME=value"
    std::chrono::milliseconds limit{20000};
    std::filesystem::path input; // standard input's file; empty: /dev/null
    // After this long, as soon as standard output holds `readyText`, or as soon as `readyPath`
    // exists, the program gets `stopSignal` (0: none). For programs that serve until stopped.
    std::chrono::milliseconds stopAfter{0};
    std::string readyText;
    std::filesystem::path readyPath;
    // Or as soon as the program has a handler for `stopSignal` (its SigCgt in /proc).
    bool readyWhenCaught = false;
    int stopSignal = 0;
    // Called once with the program's process id when it is ready, just before the stop signal.
    std::function<void(int pid)> whenReady;
    // The folder it starts in (empty: the test's own).
    std::filesystem::path cwd;
};

// Whether `signal` is set in a signal mask line ("SigCgt:", "SigBlk:", ...) of a /proc status file
// (a process's, or one of its threads' under task/).
bool signalInStatus(const std::filesystem::path& status, std::string_view field, int signal);

// The folder the suite's programs are built into.
std::filesystem::path programFolder();

// `name` is a program of that folder, or a path of any other program.
ProgramRun runProgram(const std::string& name, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

// How a run ended and what it said, for a failure message.
std::string describe(const ProgramRun& run);

} // namespace zxp::testing
