// zxpkfi: installs a key-file an administrator prepared as a `.keyfile`.
#include "keyfile/Introducer.h"
#include "platform/Program.h"
#include "ui/ProgramStart.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpkfi",
                                              "usage: zxpkfi [/open: FILE.keyfile]\n"
                                              "  Installs the key-file in FILE.keyfile, made for your e-mail address,\n"
                                              "  in place of your key-file (which is kept under a backup name).\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const zxp::keyfile::IntroducerCommand command = zxp::keyfile::parseIntroducerArguments(args);
    if (command.kind != zxp::keyfile::IntroducerCommand::Kind::Dialog)
        return zxp::platform::usageError(kProgram); // the file association is zxpshell install's
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::keyfile::install::Seams seams;
    seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return zxp::ui::finishProgram(zxp::keyfile::runIntroducer(command, std::move(seams)));
}
