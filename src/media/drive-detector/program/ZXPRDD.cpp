// ZXPRDD: the removable drive detector of a desktop session. Without arguments it shows its window;
// "-hide" starts it with notifications only. A second start brings the first to the front.
#include "media/drive-detector/app/DetectorStart.h"
#include "media/drive-detector/program/ProgramCalls.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    static constexpr zxp::platform::ProgramText kText{"ZXPRDD", "usage: ZXPRDD [-hide]\n"};
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kText))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kText, {"-hide"}))
        return *refused;
    // Every way this program goes shows a window, a message or a notification.
    if (!zxp::ui::startWindows())
        return zxp::ui::finishProgram(zxp::ui::kExitNoDisplay);
    const int code =
        zxp::rdd::runDetectorStart(std::vector<std::string>(argv + 1, argv + argc), zxp::rdd::realStartCalls());
    return zxp::ui::finishProgram(code);
}
