#include "platform/Program.h"

#include "base/Version.h"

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
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got;
}

} // namespace zxp::platform
