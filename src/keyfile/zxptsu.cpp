// zxptsu: the key-file utility. Restores a key-file from a backup, or backs it up and resets it;
// `-restore` restores one chosen file and ends.
#include "keyfile/UtilityDialog.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxptsu",
                                              "usage: zxptsu [-restore]\n"
                                              "  Restores your key-file from a backup, or backs it up and resets it.\n"
                                              "  -restore  restore one chosen key-file backup and end\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kProgram, {"-restore"}))
        return *refused;
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::keyfile::utility::Seams seams;
    seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    seams.now = [] { return std::chrono::system_clock::now(); };
    return zxp::ui::finishProgram(
        zxp::keyfile::runUtility(std::vector<std::string>(argv + 1, argv + argc), std::move(seams)));
}
