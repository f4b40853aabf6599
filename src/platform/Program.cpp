/*
 * Answers the command-line questions programs share and reads lines from standard input without
 * echo. unknownCommand ends in usageError, so a mistyped word gives the same exit code as other
 * wrong usage. Both line readers hold an EchoOff for the length of the read. readLineWithoutEcho
 * goes through std::cin while readSecretLine calls read() directly, so bytes std::cin has already
 * buffered do not reach the latter.
 */
#include "platform/Program.h"

#include "base/Version.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace zxp::platform {

namespace {

void print(std::FILE* to, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

bool named(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Standard input's echo off while it lives, when standard input is a terminal; it comes back
// however the read ended.
class EchoOff
{
public:
    // tcgetattr fails when standard input is a pipe or a file; m_terminal is then false and the
    // destructor restores nothing.
    EchoOff() : m_terminal(::tcgetattr(STDIN_FILENO, &m_saved) == 0)
    {
        if (!m_terminal)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff()
    {
        if (m_terminal)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    // Must stay declared ahead of m_terminal: members are initialised in this order, and
    // m_terminal's initialiser fills m_saved, which a later {} would blank again.
    termios m_saved{};
    bool m_terminal;
};

} // namespace

std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, const ProgramText& program)
{
    if (argc < 2 || argv[1] == nullptr)
        return std::nullopt;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") {
        print(stdout, program.usage);
        return 0;
    }
    if (first == "--version") {
        std::printf("%.*s (Zentrox+) %s\n", static_cast<int>(program.name.size()), program.name.data(), kVersionString);
        std::fflush(stdout);
        return 0;
    }
    return std::nullopt;
}

int usageError(const ProgramText& program)
{
    print(stderr, program.usage);
    return kExitUsage;
}

int unknownCommand(const ProgramText& program, std::string_view word)
{
    std::fprintf(stderr, "%.*s: unknown command \"%.*s\"\n", static_cast<int>(program.name.size()), program.name.data(),
                 static_cast<int>(word.size()), word.data());
    return usageError(program);
}

bool isOption(std::string_view arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

bool windowSystemNamed()
{
    return named("DISPLAY") || named("WAYLAND_DISPLAY") || named("QT_QPA_PLATFORM");
}

bool readLineWithoutEcho(std::string& line)
{
    const EchoOff quiet;
    return static_cast<bool>(std::getline(std::cin, line));
}

bool readSecretLine(SecureBuffer& line, std::size_t most)
{
    const EchoOff quiet;
    // Room for one byte past the limit and a CR.
    line = SecureBuffer(most + 2);
    std::size_t kept = 0;
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A signal that interrupts the read must not end the line.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Set before the newline test, so an empty line gives true with an empty buffer; false is
        // left for input that ended or failed before its first byte.
        any = true;
        if (c == '\n')
            break;
        // With most = 8 the buffer holds 10 bytes. Eight characters and a CR keep 9, then 8 once
        // the CR goes; twelve characters keep 10 and are cut to 9, which tells the caller the line
        // was too long.
        if (kept <= most + 1)
            line[kept++] = static_cast<std::uint8_t>(c);
        c = 0;
    }
    // A line ended by CR LF is the same line.
    if (kept > 0 && line[kept - 1] == '\r')
        --kept;
    line.resize(std::min(kept, most + 1));
    return any;
}

} // namespace zxp::platform
