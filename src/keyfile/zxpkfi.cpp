// zxpkfi: installs a key-file an administrator prepared as a `.keyfile`.
#include "desktop/shell/Integration.h"
#include "keyfile/Introducer.h"
#include "platform/Environment.h"
#include "platform/Program.h"
#include "platform/UnknownOption.h"
#include "ui/ProgramStart.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr zxp::platform::ProgramText kProgram{"zxpkfi",
                                              "usage: zxpkfi [/open: FILE.keyfile] | /i | /u\n"
                                              "  Installs the key-file in FILE.keyfile, made for your e-mail address,\n"
                                              "  in place of your key-file (which is kept under a backup name).\n"
                                              "  /i and /u add and remove the file association of .keyfile files.\n"};

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = zxp::platform::answerHelpOrVersion(argc, argv, kProgram))
        return *answered;
    if (const auto refused = zxp::platform::refuseUnknownOption(argc, argv, kProgram))
        return *refused;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const zxp::keyfile::IntroducerCommand command = zxp::keyfile::parseIntroducerArguments(args);
    if (command.kind != zxp::keyfile::IntroducerCommand::Kind::Dialog) {
        const auto places = zxp::shell::integrationPlaces();
        std::string error;
        const bool install = command.kind == zxp::keyfile::IntroducerCommand::Kind::Register;
        const int err = !places   ? EINVAL
                        : install ? zxp::shell::installKeyFileAssociation(zxp::platform::executableDir() / "zxpkfi",
                                                                          *places, &error)
                                  : zxp::shell::removeKeyFileAssociation(*places, &error);
        if (err != 0)
            std::fprintf(stderr, "zxpkfi: %s\n", error.empty() ? "no folder for the file association" : error.c_str());
        return err == 0 ? 0 : 1;
    }
    if (!zxp::ui::startWindows())
        return zxp::ui::kExitNoDisplay;
    zxp::keyfile::install::Seams seams;
    seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return zxp::ui::finishProgram(zxp::keyfile::runIntroducer(command, std::move(seams)));
}
