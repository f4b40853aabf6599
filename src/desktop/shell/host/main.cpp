// zxpshell: the program the file managers run for the Zentrox+ entries of their menus.
#include "desktop/shell/Host.h"
#include "ui/ProgramStart.h"

#include <string>
#include <vector>

namespace {

void onStopSignal(int)
{
    // The open handler then removes its private copy and the program ends.
    zxp::shell::requestOpenHandlerStop();
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, zxp::shell::kShellProgram))
        return *answered;
    // Qt starts only for a verb that shows a window, and then sees only the program name: a
    // selected file named like one of Qt's options ("-style") stays a file.
    zxp::ui::setStopHook(onStopSignal);
    std::vector<std::string> args(argv + 1, argv + argc);
    return zxp::ui::finishProgram(zxp::shell::runHost(args));
}
