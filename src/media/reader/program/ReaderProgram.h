#pragma once
// ZXPRoam: the portable reader as a program. It binds the run of RunReader to the drive it starts
// from, the stores, the loopback server, the share's mount through gio, the windows and the
// user's settings.
#include <functional>
#include <string>
#include <vector>

namespace zxp::roam {

class DeviceIdentitySource;
class MainWindow;

struct ProgramOptions
{
    // The folder of the program file and the drive's root (the mount that holds the program when
    // empty).
    std::string programFolder;
    std::string driveRoot;
    // Null: the drive's own identity.
    DeviceIdentitySource* identity = nullptr;
    bool useTray = true;
    // How the share is mounted: gio, or davfs2 where gio is missing and the program runs as root.
    enum class MountTool
    {
        Automatic,
        Gio,
        Davfs,
    };
    MountTool mountTool = MountTool::Automatic;
    // Opens the file manager on the share once it is mounted.
    bool openFileManager = true;
    // Called once the share is mounted and the main window runs (tests drive the run from here).
    std::function<void(const std::string& uri, MainWindow& window)> onServing;
};

// What the command line asks for: the run's arguments (for RunReader) and the options. False with
// a reason in error for an argument the program does not know.
bool ParseProgramArguments(const std::vector<std::string>& args, ProgramOptions& options,
                           std::vector<std::string>& runArgs, std::string& error);

// The whole run; the exit code. Needs a QApplication.
int RunReaderProgram(const std::vector<std::string>& runArgs, ProgramOptions options);

} // namespace zxp::roam
