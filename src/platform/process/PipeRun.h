#pragma once
// Running an outside program (a mail transport, a filter) by its absolute path with a message on its
// standard input. No shell, no PATH search: the program and its argument vector are exactly what the
// caller gives. The environment is built from the caller's own, keeping only the names asked for, so
// nothing the caller did not mean to pass reaches the program.
#include "platform/WinError.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zxp::platform {

struct PipeRunOptions
{
    // Names of this process's environment variables the program gets (when set here); no others.
    std::vector<std::string> keepEnvironment;
    // The program is ended (SIGKILL) after this long; nullopt waits without limit.
    std::optional<std::chrono::milliseconds> timeout;
    // At most this much of the program's standard error is kept; the rest is read and dropped.
    std::size_t maxStandardError = 64 * 1024;
    // The program's umask, when it must not inherit this process's (a daemon's UMask=0077 would
    // make an installer's files its account's alone). The rest of this process keeps its own.
    std::optional<mode_t> umask;
};

struct PipeRunResult
{
    // The program's exit code; 128 + the signal number when a signal ended it.
    int exitCode = -1;
    bool timedOut = false;
    std::string standardError;
};

// Starts `program` (an absolute path) with argv[0] = program and `args`, writes `input` to its standard
// input and closes it, keeps its standard error and waits for its end. Its standard output is ours.
// ERROR_SUCCESS once it ran (whatever its exit code); ERROR_INVALID_PARAMETER for a relative path;
// ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED when it cannot be started. A program that stops reading
// its input early is no error here: its exit code tells.
[[nodiscard]] win::LSTATUS runWithInput(const std::filesystem::path& program, std::span<const std::string> args,
                                        std::span<const std::uint8_t> input, const PipeRunOptions& options,
                                        PipeRunResult& result);

} // namespace zxp::platform
