// ZXPRoam: opens the encrypted store of the drive it runs from and shows its files in the file
// manager until the user secures the drive from the tray or pulls it.
//     ZXPRoam [--root FOLDER] [--no-tray]
// It runs from a drive on machines without the suite, so it answers --help, --version and a missing
// display itself rather than through the suite's program helpers.
#include <QApplication>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Version.h"
#include "media/reader/program/ReaderProgram.h"

namespace {

constexpr const char* kUsage = "usage: ZXPRoam [--root FOLDER] [--no-tray]\n";
constexpr int kExitNoDisplay = 69;

bool named(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Qt's X11 platform aborts the process when the display DISPLAY names does not answer (a stale
// DISPLAY over ssh, a stopped X server), so ask it first; only when Qt would take X11.
bool namedDisplayAnswers()
{
    if (named("QT_QPA_PLATFORM") || named("WAYLAND_DISPLAY"))
        return true;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

// The name the program was started by ("ZXPRoam", or "ZXPROAM.EXE" on a drive).
const char* programName(const char* argv0)
{
    const char* slash = argv0 != nullptr ? std::strrchr(argv0, '/') : nullptr;
    return slash != nullptr ? slash + 1 : (argv0 != nullptr ? argv0 : "ZXPRoam");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (Zentrox+) %s\n", programName(argv[0]), zxp::kVersionString);
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    zxp::roam::ProgramOptions options;
    std::vector<std::string> runArgs;
    std::string error;
    if (!zxp::roam::ParseProgramArguments(args, options, runArgs, error)) {
        std::fprintf(stderr, "ZXPRoam: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (!named("DISPLAY") && !named("WAYLAND_DISPLAY") && !named("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "%s: this needs a window, but no display is available (DISPLAY and WAYLAND_DISPLAY are not "
                     "set)\n",
                     programName(argv[0]));
        return kExitNoDisplay;
    }
    if (!namedDisplayAnswers()) {
        std::fprintf(stderr, "%s: this needs a window, but the display %s cannot be reached\n", programName(argv[0]),
                     std::getenv("DISPLAY"));
        return kExitNoDisplay;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Zentrox+ Roam"));
    return zxp::roam::RunReaderProgram(runArgs, std::move(options));
}
