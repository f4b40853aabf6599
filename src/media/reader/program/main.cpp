// ZXPRoam: opens the encrypted store of the drive it runs from and shows its files in the file
// manager until the user secures the drive from the tray or pulls it.
//     ZXPRoam [--root FOLDER] [--no-tray]
#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "media/reader/program/ReaderProgram.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    zxp::roam::ProgramOptions options;
    std::vector<std::string> runArgs;
    std::string error;
    if (!zxp::roam::ParseProgramArguments(args, options, runArgs, error)) {
        std::fprintf(stderr, "ZXPRoam: %s\nusage: ZXPRoam [--root FOLDER] [--no-tray]\n", error.c_str());
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Zentrox+ Roam"));
    return zxp::roam::RunReaderProgram(runArgs, std::move(options));
}
