#pragma once
// What every program of the suite does before its own work: answer `--help` and `--version`, and
// know whether a window system can be reached at all. Nothing here needs a display, a token agent
// or a writable place, so these answers work on any machine.
#include <optional>
#include <string>
#include <string_view>

#include "platform/SecureBuffer.h"

namespace zxp::platform {

// Exit codes every program shares.
inline constexpr int kExitUsage = 2;
// A window was needed and no display could be reached (as sysexits' "service unavailable").
inline constexpr int kExitNoDisplay = 69;

struct ProgramText
{
    std::string_view name;  // the program file's name: "zxpshell"
    std::string_view usage; // whole lines, each ending in '\n', starting with "usage: "
};

// When the first argument is `--help` (or `-h`) prints the usage on standard output and gives 0;
// when it is `--version` prints "<name> (Zentrox+) <version>" and gives 0. Otherwise nothing.
std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramText& program);

// The usage on standard error; gives kExitUsage.
int usageError(const ProgramText& program);

// `<name>: unknown command "<word>"` and then the usage, on standard error; gives kExitUsage. A
// person who mistyped a command learns which word was not understood, not only what would be.
int unknownCommand(const ProgramText& program, std::string_view word);

// Whether an argument is written as an option ("-x", "--name"): a program that takes file names
// refuses such a word rather than make a file of it. A lone "-" is no option.
bool isOption(std::string_view arg);

// Whether the environment names a window system: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set
// and not empty. Without one, starting Qt's window system would abort the process.
bool windowSystemNamed();

// One line from standard input, without echo when it is a terminal (the echo comes back afterwards
// even when the read fails). False at end of input.
bool readLineWithoutEcho(std::string& line);

// One line of standard input for a secret, without echo on a terminal, read a byte at a time straight
// into `line` so that no stream buffer keeps a copy (a CR before the LF is dropped). At most `most`
// bytes are kept; a longer line leaves `most + 1` of them, so the caller sees it was too long, and
// its rest is read away. False at the end of input with nothing read.
bool readSecretLine(SecureBuffer& line, std::size_t most);

} // namespace zxp::platform
