// zxpcpl3uni: the settings program the tray menu starts. One runs per session; a second start
// brings the first one's sheet forward and ends without needing a display.
#include "desktop/tray/settings/CplProgram.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{
    "zxpcpl3uni", "usage: zxpcpl3uni\n  Shows the Zentrox+ settings; one runs at a time.\n"};

} // namespace

int main(int argc, char** argv)
{
    using namespace zxp;
    if (const auto answered = platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (argc != 1)
        return platform::usageError(kProgram);
    cpl::SettingsProgram program(cpl::cplCalls());
    if (!program.claimInstance())
        return 0;
    if (!ui::startWindows())
        return ui::finishProgram(ui::kExitNoDisplay);
    program.run();
    return ui::finishProgram(0);
}
