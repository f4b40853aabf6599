// zxpreg: the key-file set-up wizard. It takes no arguments but the suite's usual --help and
// --version; its exit code is the wizard's result, or 0 when it did not run.
#include "keyfile/RegStart.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <unistd.h>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpreg",
                                              "usage: zxpreg\n"
                                              "  Sets up your key-file: its name, password, default key and automatic\n"
                                              "  login. A key-file that is set up already is replaced only after its\n"
                                              "  password is given, and kept under a dated backup name.\n"};

// While the program only waits for the service it holds nothing (no instance lock, no token, no
// window), so a stop ends it on the spot, with the exit code a stop gives.
void endWhileWaiting(int signal)
{
    ::_exit(128 + signal);
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kProgram))
        return *refused;
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::keyfile::SetupSeams seams = zxp::keyfile::SetupSeams::system();
    seams.waitForServiceStart = [wait = seams.waitForServiceStart] {
        zxp::ui::setStopHook(endWhileWaiting);
        const int started = zxp::ui::stopSignal() == 0 ? wait() : 0;
        zxp::ui::setStopHook(nullptr);
        return started;
    };
    return zxp::ui::finishProgram(zxp::keyfile::runRegProgram(std::move(seams)));
}
