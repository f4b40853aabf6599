// zxpreg: the key-file set-up wizard. It takes no arguments but the suite's usual --help and
// --version; its exit code is the wizard's result, or 0 when it did not run.
#include "keyfile/RegStart.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpreg",
                                              "usage: zxpreg\n"
                                              "  Sets up your key-file: its name, password, default key and automatic\n"
                                              "  login. A key-file that is set up already is replaced only after its\n"
                                              "  password is given, and kept under a dated backup name.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    return zxp::ui::finishProgram(zxp::keyfile::runRegProgram(zxp::keyfile::SetupSeams::system()));
}
